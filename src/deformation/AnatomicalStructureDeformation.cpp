/*
 * Carries a stored deformation into the coordinates reached through another transform. The outer
 * transform and the applied linear part are combined into one similarity, which is checked for an
 * inverse before anything is built. Linear parts are then conjugated by it, displacements turned
 * and scaled, and keypoints mapped as points.
 */
#include "deformation/AnatomicalStructureDeformation.h"

#include "host/core/Log.h"

#include <cmath>

namespace Talvenor {

namespace {

const char* const logCategory = "AnatomyPlugin.AnatomicalStructureDeformation";

bool isInvertible(const ScaledIso3& g)
{
	// Without a centre, rotation and scale are not examined, since only the translation then acts;
	// with one, a zero scale would collapse space and leave no inverse.
	if (!g.translation.allFinite())
		return false;
	if (!g.center)
		return true;
	return g.center->allFinite() && g.rotation.allFinite() && std::isfinite(g.scale) && g.scale != 0.0;
}

}

AnatomicalStructureDeformation::AnatomicalStructureDeformation(const ScaledIso3& linearPart)
	: linearPart(linearPart)
{
}

bool applyDeformation(const AnatomicalStructureDeformation& stored, const ScaledIso3& outer, const AnatomicalStructureDeformation& applied, AnatomicalStructureDeformation& result)
{
	const ScaledIso3 g = outer * applied.linearPart;
	if (!isInvertible(g))
	{
		// Returning here leaves the result as the caller passed it.
		Log::error(logCategory, "Cannot re-express a deformation by a transform without an inverse");
		return false;
	}
	// Displacements are vectors: only the effective linear part acts on them, which a transform
	// without a centre does not have.
	const Eigen::Matrix3d linear = g.center ? Eigen::Matrix3d(g.scale * g.rotation) : Eigen::Matrix3d::Identity();

	AnatomicalStructureDeformation moved(stored.linearPart.conjugate(g));
	const auto reexpress = [&](const AnatomicalStructureDeformation::PointwiseDeformations& from, AnatomicalStructureDeformation::PointwiseDeformations& to) {
		for (const auto& [key, deformation] : from)
		{
			// Works on a copy because the stored deformation is const; an entry without
			// displacements stays without them.
			std::optional<std::vector<Eigen::Vector3d>> displacements = deformation.displacements;
			if (displacements)
				for (Eigen::Vector3d& d : *displacements)
					d = linear * d;
			to.insert_or_assign(key, AnatomicalStructurePointwiseDeformation(deformation.linearPart.conjugate(g), std::move(displacements)));
		}
	};
	reexpress(stored.meshDeformations, moved.meshDeformations);
	reexpress(stored.pointCloudDeformations, moved.pointCloudDeformations);
	reexpress(stored.graphDeformations, moved.graphDeformations);
	reexpress(stored.splineDeformations, moved.splineDeformations);
	for (const auto& [key, pair] : stored.keypointDeformations)
	{
		// Mapping both ends and subtracting cancels the translation: with scale 2 and no rotation,
		// a displacement of (1,0,0) becomes (2,0,0).
		const Eigen::Vector3d position = g * pair.first;
		moved.keypointDeformations.insert_or_assign(key, std::make_pair(position, Eigen::Vector3d(g * Eigen::Vector3d(pair.first + pair.second) - position)));
	}

	result = std::move(moved);
	return true;
}

}
