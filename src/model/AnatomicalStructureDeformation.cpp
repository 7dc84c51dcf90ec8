/*
 * Describes the difference between two states of a structure as one overall similarity plus a
 * remainder per key. create() fits each shared key on its own, then factorOutCommonLinearPart()
 * moves what the fits have in common into linearPart. Evaluation runs from the inside out: an
 * object's displacements, then its own linear part, then the overall one, and this order decides
 * on which side a factor is multiplied in or divided out. applyDeformation() carries a finished
 * deformation along when the structure holding it is moved, and builds its result aside so that a
 * refusal leaves the output untouched.
 */
#include "model/AnatomicalStructureDeformation.h"

#include "model/AnatomicalStructure.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvenor {

namespace {

const char* const kAnatomicalStructureDeformationCategory = "AnatomyPlugin.AnatomicalStructureDeformation";

// A transform without a centre is a pure translation: its rotation and scale play no part, so only
// the translation is tested. With a centre, a zero scale is rejected because it would collapse all
// points onto one.
bool isInvertible(const ScaledIso3& g)
{
	if (!g.translation.allFinite())
		return false;
	if (!g.center)
		return true;
	return g.center->allFinite() && g.rotation.allFinite() && std::isfinite(g.scale) && g.scale != 0.0;
}

double distanceFromIdentity(const ScaledIso3& g)
{
	return (g.toMatrix() - Eigen::Matrix4d::Identity()).norm();
}

// One fit per key of the second store whose object has points and whose key the first store
// holds; an empty entry in the first store counts as an empty object.
// `kind` and `identifier` name the objects in the fits' warnings.
template <class T, class HasPoints>
void fitEntries(const KeyValueStore<std::unique_ptr<T>>& first, const KeyValueStore<std::unique_ptr<T>>& second, bool rigid, HasPoints hasPoints,
	AnatomicalStructureDeformation::PointwiseDeformations& into, const char* kind, const std::string& identifier)
{
	for (const auto& [key, entry] : second)
	{
		// The null test has to come first because hasPoints receives the dereferenced object.
		if (!entry.value() || !hasPoints(*entry.value()) || !first.has(key))
			continue;
		const auto& target = first[key].value();
		// Lives until the end of the iteration, so it is in place while the fit below runs.
		const AnatomyPluginUtils::FitSubject subject(std::string(kind) + " '" + key + "' of '" + identifier + "'");
		if (target)
			into.insert_or_assign(key, AnatomicalStructurePointwiseDeformation(*target, *entry.value(), rigid));
		else
			into.insert_or_assign(key, AnatomicalStructurePointwiseDeformation(ScaledIso3(std::nullopt), std::nullopt));
	}
}

bool allFinite(const std::vector<Eigen::Vector3d>& points)
{
	return std::all_of(points.begin(), points.end(), [](const Eigen::Vector3d& p) { return p.allFinite(); });
}

// Column i of the source and column i of the target must be the same point, so the order of the
// list is kept.
Eigen::Matrix3Xd toMatrix(const std::vector<Eigen::Vector3d>& points)
{
	Eigen::Matrix3Xd m(3, Eigen::Index(points.size()));
	for (std::size_t i = 0; i < points.size(); ++i)
		m.col(Eigen::Index(i)) = points[i];
	return m;
}

}

AnatomicalStructureDeformation::AnatomicalStructureDeformation(const ScaledIso3& linearPart)
	: linearPart(linearPart)
{
}

std::optional<AnatomicalStructureDeformation> AnatomicalStructureDeformation::create(const AnatomicalStructure& first, const AnatomicalStructure& second, bool rigid)
{
	// Starts as the identity, so that the common part factored out at the end is all that
	// linearPart holds.
	AnatomicalStructureDeformation result{ScaledIso3(std::nullopt)};
	const auto meshHasPoints = [](const Mesh& m) { return m.numberOfVertices() > 0; };
	const auto cloudHasPoints = [](const PointCloud& c) { return !c.empty(); };
	const auto graphHasPoints = [](const Graph& g) { return g.numberOfNodes() > 0; };
	const auto splineHasPoints = [](const Spline& s) { return !s.empty(); };
	const std::string identifier = second.identifier();
	fitEntries(first.meshes(), second.meshes(), rigid, meshHasPoints, result.meshDeformations, "mesh", identifier);
	fitEntries(first.pointClouds(), second.pointClouds(), rigid, cloudHasPoints, result.pointCloudDeformations, "point cloud", identifier);
	fitEntries(first.graphs(), second.graphs(), rigid, graphHasPoints, result.graphDeformations, "graph", identifier);
	fitEntries(first.splines(), second.splines(), rigid, splineHasPoints, result.splineDeformations, "spline", identifier);
	for (const auto& [key, entry] : second.keypoints())
	{
		// Keypoints without a value (NaN) take no part: they would poison every fit.
		if (!entry.isValid() || !first.keypoints().has(key))
			continue;
		const auto& target = first.keypoints()[key];
		if (!target.isValid())
			continue;
		// A keypoint at (1, 0, 0) in the second structure and (1, 2, 0) in the first gives the
		// displacement (0, 2, 0).
		result.keypointDeformations.insert_or_assign(key, std::make_pair(entry.value(), Eigen::Vector3d(target.value() - entry.value())));
	}

	// No entries means that no key qualified, not that the structures agree: objects that already
	// coincide still leave entries.
	if (result.isLinear())
		return std::nullopt;
	result.factorOutCommonLinearPart(rigid);
	return result;
}

void AnatomicalStructureDeformation::emplacePointwiseDeformation(const std::string& key, AnatomyPlugin::ContentType type, const std::vector<Eigen::Vector3d>& sourcePoints, const std::vector<Eigen::Vector3d>& targetPoints)
{
	using AnatomyPlugin::ContentType;
	// Stays null for keypoints, which is how the last step tells them from the types that are
	// fitted.
	PointwiseDeformations* map = nullptr;
	switch (type)
	{
	case ContentType::Meshes: map = &meshDeformations; break;
	case ContentType::PointClouds: map = &pointCloudDeformations; break;
	case ContentType::Graphs: map = &graphDeformations; break;
	case ContentType::Splines: map = &splineDeformations; break;
	case ContentType::Keypoints:
		// Tested ahead of the general length check, so a keypoint list of the wrong length is
		// dropped without a message and the [0] accesses below stay in range.
		if (sourcePoints.size() != 1 || targetPoints.size() != 1)
			return;
		break;
	default: return;
	}
	if (sourcePoints.size() != targetPoints.size())
	{
		Log::error(kAnatomicalStructureDeformationCategory, fmt::format("Cannot fit a deformation of key {} to {} source and {} target points", key, sourcePoints.size(), targetPoints.size()));
		return;
	}
	if (!allFinite(sourcePoints) || !allFinite(targetPoints))
	{
		Log::error(kAnatomicalStructureDeformationCategory, fmt::format("Cannot fit a deformation of key {} to non-finite points", key));
		return;
	}
	if (!map)
	{
		keypointDeformations.insert_or_assign(key, std::make_pair(sourcePoints[0], Eigen::Vector3d(targetPoints[0] - sourcePoints[0])));
		return;
	}
	// The constructor takes the target first, the reverse of this method's parameters. Two empty
	// lists pass the checks above and store an identity entry.
	map->insert_or_assign(key, AnatomicalStructurePointwiseDeformation(toMatrix(targetPoints), toMatrix(sourcePoints), false, 1e-5));
}

void AnatomicalStructureDeformation::clean(double tolerance)
{
	// An entry with displacements stays however close its linear part is to the identity. The
	// comparison is strict, so a tolerance of 0 removes nothing, and a NaN distance keeps its
	// entry.
	for (PointwiseDeformations* map : {&meshDeformations, &pointCloudDeformations, &graphDeformations, &splineDeformations})
		std::erase_if(*map, [tolerance](const auto& item) { return !item.second.displacements && distanceFromIdentity(item.second.linearPart) < tolerance; });
	std::erase_if(keypointDeformations, [tolerance](const auto& item) { return item.second.second.norm() < tolerance; });
}

bool AnatomicalStructureDeformation::isLinear() const
{
	return meshDeformations.empty() && pointCloudDeformations.empty() && graphDeformations.empty() && splineDeformations.empty() && keypointDeformations.empty();
}

bool AnatomicalStructureDeformation::isUsable() const
{
	if (!isInvertible(linearPart))
		return false;
	for (const PointwiseDeformations* map : {&meshDeformations, &pointCloudDeformations, &graphDeformations, &splineDeformations})
		for (const auto& [key, entry] : *map)
		{
			if (!isInvertible(entry.linearPart))
				return false;
			if (entry.displacements)
				for (const Eigen::Vector3d& d : *entry.displacements)
					if (!d.allFinite())
						return false;
		}
	for (const auto& [key, pair] : keypointDeformations)
		if (!pair.first.allFinite() || !pair.second.allFinite())
			return false;
	return true;
}

void AnatomicalStructureDeformation::factorOutCommonLinearPart(bool rigid)
{
	std::vector<ScaledIso3> collected;
	for (const PointwiseDeformations* map : {&meshDeformations, &pointCloudDeformations, &graphDeformations, &splineDeformations})
		for (const auto& [key, entry] : *map)
			collected.push_back(entry.linearPart);
	if (collected.empty())
	{
		// Keypoints carry no linear part that could be averaged, so a single similarity is fitted
		// through all their source and target positions instead.
		if (keypointDeformations.empty())
			return;
		std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
		for (const auto& [key, pair] : keypointDeformations)
			pairs.emplace_back(pair.first, pair.first + pair.second);
		// Divided out of the keypoint pairs again below, any common part is exact.
		collected.push_back(AnatomyPluginUtils::fitScaledIso3(pairs, !rigid, true, AnatomyPluginUtils::DegenerateSets::Accept));
	}

	const ScaledIso3 common = averageScaledIso3(collected, std::nullopt);
	// The common part goes to the right of linearPart because entries act before it: linearPart *
	// entry = (linearPart * common) * (common^-1 * entry). If an entry translates by 5 and the
	// common part by 3, the entry keeps 2 and linearPart gains 3.
	ScaledIso3 combined = linearPart * common;
	if (rigid)
		combined.scale = 1.0;
	// Both fall back to finite transforms (the fit and the average never give NaN); a zero scale
	// cannot come out of them either, so the inverses below exist.
	const ScaledIso3 commonInverse = common.inverse();
	const ScaledIso3 combinedInverse = combined.inverse();
	// Displacements need no change, as they act before the entry's linear part. Dividing by common
	// and not by combined means that a scale reset by rigid is dropped here, not pushed back into
	// the entries.
	for (PointwiseDeformations* map : {&meshDeformations, &pointCloudDeformations, &graphDeformations, &splineDeformations})
		for (auto& [key, entry] : *map)
			entry.linearPart = commonInverse * entry.linearPart;
	// Needs the old linearPart, which is therefore overwritten only after this loop. The old
	// target is pulled back through the new overall transform, so keypoints keep their targets
	// even when rigid resets the scale. With a = (1, 0, 0), e = (3, 0, 0), an identity before and
	// a translation by (2, 0, 0) now, the target x = 4 pulls back to 2 and e becomes (1, 0, 0).
	for (auto& [key, pair] : keypointDeformations)
		pair.second = combinedInverse * (linearPart * Eigen::Vector3d(pair.first + pair.second)) - pair.first;
	linearPart = combined;
}

AnatomicalStructureDeformation::DeformationKeys AnatomicalStructureDeformation::getDeformationKeys() const
{
	DeformationKeys keys;
	const auto keysOf = [](const auto& map) {
		std::set<std::string> out;
		for (const auto& item : map)
			out.insert(item.first);
		return out;
	};
	keys.meshKeys = keysOf(meshDeformations);
	keys.pointCloudKeys = keysOf(pointCloudDeformations);
	keys.keypointKeys = keysOf(keypointDeformations);
	keys.graphKeys = keysOf(graphDeformations);
	keys.splineKeys = keysOf(splineDeformations);
	return keys;
}

AnatomicalStructureDeformation operator*(const ScaledIso3& g, const AnatomicalStructureDeformation& d)
{
	AnatomicalStructureDeformation result = d;
	// g multiplies from the left because linearPart acts last; the entries act before it and never
	// see g.
	result.linearPart = g * d.linearPart;
	return result;
}

bool applyDeformation(const AnatomicalStructureDeformation& stored, const ScaledIso3& outer, const AnatomicalStructureDeformation& applied, AnatomicalStructureDeformation& result)
{
	const ScaledIso3 g = outer * applied.linearPart;
	if (!isInvertible(g))
	{
		Log::error(kAnatomicalStructureDeformationCategory, "Cannot re-express a deformation by a transform without an inverse");
		return false;
	}
	// Displacements are vectors: only the effective linear part acts on them, which a transform
	// without a centre does not have.
	const Eigen::Matrix3d linear = g.center ? Eigen::Matrix3d(g.scale * g.rotation) : Eigen::Matrix3d::Identity();
	// An exact comparison: pure translations take the copying path below, while the slightest
	// rotation or scale counts as turning.
	const bool turns = linear != Eigen::Matrix3d::Identity();

	// Conjugation goes back through g, applies the old transform and moves forward again: a
	// scaling by 2 about c becomes a scaling by 2 about g(c).
	AnatomicalStructureDeformation moved(stored.linearPart.conjugate(g));
	// Each list is written once, mapped as it is copied (a shape model re-expresses all of its
	// modes at every evaluation), and only copied when nothing turns it.
	const auto reexpress = [&](const AnatomicalStructureDeformation::PointwiseDeformations& from, AnatomicalStructureDeformation::PointwiseDeformations& to) {
		for (const auto& [key, deformation] : from)
		{
			std::optional<std::vector<Eigen::Vector3d>> displacements;
			if (deformation.displacements && turns)
			{
				const std::vector<Eigen::Vector3d>& original = *deformation.displacements;
				displacements.emplace(original.size());
				std::transform(original.begin(), original.end(), displacements->begin(), [&linear](const Eigen::Vector3d& d) { return Eigen::Vector3d(linear * d); });
			}
			else
				displacements = deformation.displacements;
			// With L the entry's linear part, d its displacement and A the linear part of g, g(L(p
			// + d)) = (g L g^-1)(g(p) + A d). Conjugated part and turned displacement therefore
			// belong together; changing one alone would shift the points.
			to.insert_or_assign(key, AnatomicalStructurePointwiseDeformation(deformation.linearPart.conjugate(g), std::move(displacements)));
		}
	};
	reexpress(stored.meshDeformations, moved.meshDeformations);
	reexpress(stored.pointCloudDeformations, moved.pointCloudDeformations);
	reexpress(stored.graphDeformations, moved.graphDeformations);
	reexpress(stored.splineDeformations, moved.splineDeformations);
	for (const auto& [key, pair] : stored.keypointDeformations)
	{
		// Both ends of the pair are moved and subtracted, which cancels the translation of g. For
		// a scale of 2 about the origin, a = (1, 0, 0) and e = (0, 1, 0) become (2, 0, 0) and (0,
		// 2, 0).
		const Eigen::Vector3d position = g * pair.first;
		moved.keypointDeformations.insert_or_assign(key, std::make_pair(position, Eigen::Vector3d(g * Eigen::Vector3d(pair.first + pair.second) - position)));
	}

	// Written only after the last read of the inputs, which is what lets the result be one of
	// them.
	result = std::move(moved);
	return true;
}

}
