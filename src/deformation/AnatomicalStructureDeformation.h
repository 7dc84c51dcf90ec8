// Deformation of one anatomical structure: a similarity for the whole structure, applied after
// one pointwise deformation per mesh, point-cloud, graph and spline key, and a displacement per
// keypoint key. In world coordinates, point i of the object under key k goes to
// linearPart(P_k(p)) (linearPart(p) without an entry for k); a keypoint entry (a, e) records the
// keypoint's source position a and its displacement e, so a keypoint at q goes to
// linearPart(q + e).
#pragma once

#include "deformation/AnatomicalStructurePointwiseDeformation.h"
#include "model/ScaledIso3.h"

#include <Eigen/Core>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace Talvenor {

class AnatomicalStructureDeformation
{
public:
	using PointwiseDeformations = std::map<std::string, AnatomicalStructurePointwiseDeformation>;
	// Position in the source state and displacement.
	using KeypointDeformations = std::map<std::string, std::pair<Eigen::Vector3d, Eigen::Vector3d>>;

	struct DeformationKeys
	{
		std::set<std::string> meshKeys;
		std::set<std::string> pointCloudKeys;
		std::set<std::string> keypointKeys;
		std::set<std::string> graphKeys;
		std::set<std::string> splineKeys;
	};

	// The identity deformation (the default ScaledIso3, all maps empty); what a store holds before
	// an entry receives its value.
	AnatomicalStructureDeformation() = default;
	explicit AnatomicalStructureDeformation(const ScaledIso3& linearPart);

	ScaledIso3 linearPart;
	PointwiseDeformations meshDeformations;
	PointwiseDeformations pointCloudDeformations;
	PointwiseDeformations graphDeformations;
	PointwiseDeformations splineDeformations;
	KeypointDeformations keypointDeformations;
};

// Re-expresses a stored deformation when the structure that stores it is moved by
// G = outer * applied.linearPart (only the linear part of `applied` is used): the result maps
// G(x) to G(stored(x)). Linear parts are conjugated by G, displacements turned by G's linear part
// s*R, and each keypoint pair (a, e) becomes (G(a), G(a + e) - G(a)). `result` may be `stored` or
// `applied` itself. A G that cannot be inverted (zero or non-finite scale, non-finite values) is
// refused with a level-4 message and false, leaving `result` unchanged.
bool applyDeformation(const AnatomicalStructureDeformation& stored, const ScaledIso3& outer, const AnatomicalStructureDeformation& applied, AnatomicalStructureDeformation& result);

}
