/*
 * Averages deformations with weights on three levels: pointwise deformations, structures and
 * collections. The collection overload gathers the identifiers found in its inputs and passes one
 * list per identifier to the structure overload, which averages the linear parts and then, key by
 * key, the pointwise parts relative to that average. Both the structure and the pointwise overload
 * end in averageViews, which sums displacements and, given a reference object with matching
 * points, refits the result so that the linear part carries as much of the motion as a similarity
 * can. Unusable weights are logged and give a result without displacements.
 */
#include "deformation/AverageDeformations.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "model/SimilarityFitting.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace Talvenor {

namespace {

const char* const kAverageDeformationsCategory = "AnatomyPlugin.ASCDeformation";

// The weights to use, one per input, or nothing when the given list cannot be used (logged).
std::optional<std::vector<double>> usableWeights(const std::optional<std::vector<double>>& weights, std::size_t count)
{
	// No list and an empty list both mean equal weights, for example 0.25 each for four inputs.
	// The test for zero inputs only avoids a division by zero, since the vector is empty then.
	if (!weights || weights->empty())
		return std::vector<double>(count, count == 0 ? 0.0 : 1.0 / double(count));
	if (weights->size() != count)
	{
		Log::error(kAverageDeformationsCategory, fmt::format("Cannot average {} deformations with {} weights", count, weights->size()));
		return std::nullopt;
	}
	// Only NaN and infinity are refused. Zero and negative weights pass, and the list is returned
	// as it stands, without being scaled to sum to one.
	if (!std::all_of(weights->begin(), weights->end(), [](double w) { return std::isfinite(w); }))
	{
		Log::error(kAverageDeformationsCategory, fmt::format("Cannot average {} deformations with weights that are not finite", count));
		return std::nullopt;
	}
	return weights;
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	// Dividing by the last component matters only for a matrix whose bottom row is not (0, 0, 0,
	// 1); otherwise it is 1.
	const Eigen::Vector4d h = m * p.homogeneous();
	return h.head<3>() / h.w();
}

std::vector<Eigen::Vector3d> worldPoints(const std::vector<Eigen::Vector3d>& local, const Eigen::Matrix4d& toWorld)
{
	std::vector<Eigen::Vector3d> points;
	points.reserve(local.size());
	for (const Eigen::Vector3d& p : local)
		points.push_back(transformPoint(toWorld, p));
	return points;
}

// The reference's points in the order the deformations index them.
std::vector<Eigen::Vector3d> referencePoints(const ReferenceGeometry& reference)
{
	struct Visitor
	{
		std::vector<Eigen::Vector3d> operator()(const Mesh* mesh) const { return mesh ? worldPoints(mesh->vertices(), mesh->matrixToWorld()) : std::vector<Eigen::Vector3d>(); }
		std::vector<Eigen::Vector3d> operator()(const PointCloud* cloud) const { return cloud ? worldPoints(cloud->points(), cloud->matrixToWorld()) : std::vector<Eigen::Vector3d>(); }
		std::vector<Eigen::Vector3d> operator()(const Graph* graph) const
		{
			std::vector<Eigen::Vector3d> points;
			if (!graph)
				return points;
			const Eigen::Matrix4d toWorld = graph->matrixToWorld();
			// Nodes are taken in the order forEachNode visits them, so the k-th displacement of a
			// graph deformation has to belong to the k-th node visited.
			graph->forEachNode([&](const Graph::NodeInfo& node) { points.push_back(transformPoint(toWorld, node.position)); });
			return points;
		}
		// Spline points are used as they are stored, whereas the other kinds are first mapped to
		// world by their matrix.
		std::vector<Eigen::Vector3d> operator()(const Spline* spline) const { return spline ? spline->points() : std::vector<Eigen::Vector3d>(); }
		std::vector<Eigen::Vector3d> operator()(std::monostate) const { return {}; }
	};
	return std::visit(Visitor{}, reference);
}

// A null pointer counts as no reference, just like the empty alternative. This lets averageViews
// skip the refit silently when there is no object, and warn only when there is one with the wrong
// number of points.
bool hasGeometry(const ReferenceGeometry& reference)
{
	return !std::holds_alternative<std::monostate>(reference) && std::visit([](auto p) {
		if constexpr (std::is_same_v<decltype(p), std::monostate>)
			return false;
		else
			return p != nullptr;
	}, reference);
}

// Refits the averaged deformation on the reference's points P: where it takes them,
// Q = A(P + d), is fitted by a similarity L, and the displacements become L^-1(Q) - P, so that
// applying the result to P still gives Q.
void refit(AnatomicalStructurePointwiseDeformation& average, const std::vector<Eigen::Vector3d>& points)
{
	// The average must have displacements, exactly one per point, as both are indexed together;
	// averageViews checks this before calling.
	std::vector<Eigen::Vector3d>& d = *average.displacements;
	Eigen::Matrix3Xd source(3, Eigen::Index(points.size()));
	Eigen::Matrix3Xd target(3, Eigen::Index(points.size()));
	for (std::size_t k = 0; k < points.size(); ++k)
	{
		source.col(Eigen::Index(k)) = points[k];
		// Uses the old linear part and the old displacements. These targets are what the result
		// has to reproduce, so they are all stored before either is overwritten.
		target.col(Eigen::Index(k)) = average.linearPart * Eigen::Vector3d(points[k] + d[k]);
	}
	if (!source.allFinite() || !target.allFinite())
	{
		Log::warning(kAverageDeformationsCategory, "Cannot refit an averaged deformation on points that are not finite");
		return;
	}
	// The displacements take up whatever the similarity leaves: any fit is exact here.
	const ScaledIso3 fitted = AnatomyPluginUtils::fitScaledIso3(source, target, true, true, AnatomyPluginUtils::DegenerateSets::Accept);
	const Eigen::Matrix4d inverse = fitted.inverse().toMatrix();
	// Written as a negated comparison so that a NaN scale is caught too. Returning here leaves the
	// average as it was, which is still a valid result, only not refitted.
	if (!(fitted.scale > 0.0) || !inverse.allFinite())
		return;
	// Displacements and linear part must change together, since one without the other would move
	// the points elsewhere. If the old linear part is the identity, all displacements are (2, 0,
	// 0) and the fit takes up the whole shift, the new displacements are zero.
	for (std::size_t k = 0; k < points.size(); ++k)
		d[k] = transformPoint(inverse, target.col(Eigen::Index(k))) - points[k];
	average.linearPart = fitted;
}

template <class T>
const T* objectFor(const KeyValueStore<std::unique_ptr<T>>& store, const std::string& key)
{
	// Null covers both a key that is absent and an entry that holds no object. The store keeps
	// ownership of the object returned.
	if (!store.has(key))
		return nullptr;
	return store[key].value().get();
}

// The pointwise average over inputs given as their linear parts and their displacement lists (null:
// none), with weights already checked, so that structure averages need not copy displacements.
AnatomicalStructurePointwiseDeformation averageViews(const std::vector<ScaledIso3>& parts, const std::vector<const std::vector<Eigen::Vector3d>*>& displacements, const std::vector<double>& w, const ReferenceGeometry& reference)
{
	AnatomicalStructurePointwiseDeformation result(averageScaledIso3(parts, w), std::nullopt);

	// Finds the common length of the lists that exist. After the first mismatch the remaining
	// lists are skipped, so it is logged once, and the result keeps only its averaged linear part.
	std::optional<std::size_t> length;
	bool unequal = false;
	for (const auto* d : displacements)
	{
		if (!d || unequal)
			continue;
		if (length && *length != d->size())
		{
			Log::error(kAverageDeformationsCategory, fmt::format("Cannot average displacement lists of {} and {} points", *length, d->size()));
			unequal = true;
		}
		length = d->size();
	}
	if (!length || unequal)
		return result;

	// An input without a list adds nothing, which amounts to zero displacements, but its weight is
	// not handed to the others. With weights 0.5 and 0.5, a displacement of (2, 0, 0) and a
	// missing list give (1, 0, 0).
	std::vector<Eigen::Vector3d> sum(*length, Eigen::Vector3d::Zero());
	for (std::size_t i = 0; i < displacements.size(); ++i)
	{
		if (!displacements[i])
			continue;
		const double wi = w[i];
		const std::vector<Eigen::Vector3d>& di = *displacements[i];
		for (std::size_t k = 0; k < sum.size(); ++k)
			sum[k] += wi * di[k];
	}
	result.displacements = std::move(sum);

	if (!hasGeometry(reference))
		return result;
	const std::vector<Eigen::Vector3d> points = referencePoints(reference);
	// Points and displacements are matched by index, so a different count rules out a refit. The
	// plain average is still returned.
	if (points.size() != *length)
	{
		Log::warning(kAverageDeformationsCategory, fmt::format("Not refitting an averaged deformation of {} displacements on a reference of {} points", *length, points.size()));
		return result;
	}
	if (!points.empty())
		refit(result, points);
	return result;
}

}

AnatomicalStructurePointwiseDeformation averageDeformations(const std::vector<AnatomicalStructurePointwiseDeformation>& deformations, std::optional<std::vector<double>> weights, ReferenceGeometry reference)
{
	const std::optional<std::vector<double>> w = usableWeights(weights, deformations.size());
	// The caller gets a default transform without displacements; the reason has been logged by
	// usableWeights.
	if (!w)
		return AnatomicalStructurePointwiseDeformation(ScaledIso3(), std::nullopt);
	std::vector<ScaledIso3> parts;
	// Borrowed pointers into the inputs, with null for an input without displacements. Both
	// vectors keep one element per input so that index i also finds its weight.
	std::vector<const std::vector<Eigen::Vector3d>*> displacements;
	parts.reserve(deformations.size());
	displacements.reserve(deformations.size());
	for (const auto& d : deformations)
	{
		parts.push_back(d.linearPart);
		displacements.push_back(d.displacements ? &*d.displacements : nullptr);
	}
	return averageViews(parts, displacements, *w, reference);
}

AnatomicalStructureDeformation averageDeformations(const std::vector<AnatomicalStructureDeformation>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructure* reference)
{
	const std::optional<std::vector<double>> w = usableWeights(weights, deformations.size());
	if (!w)
		return AnatomicalStructureDeformation(ScaledIso3());

	std::vector<ScaledIso3> parts;
	parts.reserve(deformations.size());
	for (const auto& d : deformations)
		parts.push_back(d.linearPart);
	const ScaledIso3 average = averageScaledIso3(parts, w);
	AnatomicalStructureDeformation result(average);
	// With no inputs there are no keys to visit, so the averaged linear part is all there is to
	// return.
	if (deformations.empty())
		return result;
	const ScaledIso3 averageInverse = average.inverse();

	using Map = AnatomicalStructureDeformation::PointwiseDeformations;
	// Handles one kind of object, chosen by a pointer to the map member, so that meshes, point
	// clouds, graphs and splines share the same steps. The entries must be relative to the average
	// because, when the result is applied, its linear part acts on top of them.
	const auto averageKind = [&](Map AnatomicalStructureDeformation::*member, Map& into, const auto& referenceObject) {
		// The union of the keys over the inputs, so a key held by a single input is averaged as
		// well, and each key is visited once.
		std::set<std::string> keys;
		for (const auto& d : deformations)
			for (const auto& item : d.*member)
				keys.insert(item.first);
		for (const std::string& key : keys)
		{
			// Each input relative to the average: (A^-1 * L_i) * W_i, or the identity without the
			// key; the displacement lists are read where they are.
			std::vector<ScaledIso3> relative;
			std::vector<const std::vector<Eigen::Vector3d>*> displacements;
			relative.reserve(deformations.size());
			displacements.reserve(deformations.size());
			for (const auto& d : deformations)
			{
				const auto it = (d.*member).find(key);
				if (it == (d.*member).end())
				{
					// Relative to the average, the identity means that this input moves the object
					// exactly as the average does, not by its own linear part.
					relative.emplace_back(std::nullopt);
					displacements.push_back(nullptr);
				}
				else
				{
					// Removes the average again from the input's full motion. With an average
					// shift of 3, a linear part shifting by 2 and an entry shifting by 1, the
					// relative shift is -3 + 2 + 1 = 0.
					relative.push_back((averageInverse * d.linearPart) * it->second.linearPart);
					// The displacements need no conversion: they are added to the points before
					// the linear part acts, so multiplying from the left leaves them unchanged.
					displacements.push_back(it->second.displacements ? &*it->second.displacements : nullptr);
				}
			}
			into.insert_or_assign(key, averageViews(relative, displacements, *w, referenceObject(key)));
		}
	};
	// Builds the lookup from a key to the reference object of one kind. The store accessors passed
	// in return references, because a store of unique pointers cannot be copied. Without a
	// reference structure the empty alternative is returned and no refit takes place.
	const auto fromStore = [reference](auto storeOf) {
		return [reference, storeOf](const std::string& key) -> ReferenceGeometry {
			if (!reference)
				return std::monostate();
			return objectFor(storeOf(*reference), key);
		};
	};
	averageKind(&AnatomicalStructureDeformation::meshDeformations, result.meshDeformations, fromStore([](const AnatomicalStructure& s) -> const auto& { return s.meshes(); }));
	averageKind(&AnatomicalStructureDeformation::pointCloudDeformations, result.pointCloudDeformations, fromStore([](const AnatomicalStructure& s) -> const auto& { return s.pointClouds(); }));
	averageKind(&AnatomicalStructureDeformation::graphDeformations, result.graphDeformations, fromStore([](const AnatomicalStructure& s) -> const auto& { return s.graphs(); }));
	averageKind(&AnatomicalStructureDeformation::splineDeformations, result.splineDeformations, fromStore([](const AnatomicalStructure& s) -> const auto& { return s.splines(); }));

	double weightSum = 0.0;
	for (double wi : *w)
		weightSum += wi;
	std::set<std::string> keypointKeys;
	for (const auto& d : deformations)
		for (const auto& item : d.keypointDeformations)
			keypointKeys.insert(item.first);
	for (const std::string& key : keypointKeys)
	{
		// Keypoint weights are divided by their sum, which is impossible when positive and
		// negative weights cancel or all are zero. Only the keypoints are dropped then; the rest
		// of the result stands.
		if (weightSum == 0.0)
		{
			Log::warning(kAverageDeformationsCategory, fmt::format("Leaving keypoint {} out of the average: the weights sum to zero", key));
			continue;
		}
		Eigen::Vector3d position = Eigen::Vector3d::Zero();
		Eigen::Vector3d displacement = Eigen::Vector3d::Zero();
		int holders = 0;
		for (std::size_t i = 0; i < deformations.size(); ++i)
		{
			const auto it = deformations[i].keypointDeformations.find(key);
			if (it == deformations[i].keypointDeformations.end())
				continue;
			// The position is a plain mean over the inputs that hold the key, while the
			// displacement is weighted over all inputs, a missing one counting as zero. With
			// weights 1, 1 and 2, and the key in the first and third input at (0, 0, 0) and (2, 0,
			// 0) with displacements (4, 0, 0) and (2, 0, 0), the position is (1, 0, 0) and the
			// displacement 0.25 * 4 + 0.5 * 2 = 2 along x.
			position += it->second.first;
			displacement += ((*w)[i] / weightSum) * it->second.second;
			++holders;
		}
		// The divisor is at least one, because each key was collected from some input.
		result.keypointDeformations.insert_or_assign(key, std::make_pair(Eigen::Vector3d(position / double(holders)), displacement));
	}
	return result;
}

ASCDeformation averageDeformations(const std::vector<const ASCDeformation*>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructureCollection* reference)
{
	if (deformations.empty())
	{
		Log::warning(kAverageDeformationsCategory, "Attempted to average zero deformations, returning identity");
		return ASCDeformation(ScaledIso3(std::nullopt));
	}
	const std::optional<std::vector<double>> w = usableWeights(weights, deformations.size());
	if (!w)
		return ASCDeformation(ScaledIso3(std::nullopt));
	// Has to come before the loop below, which dereferences each pointer.
	if (std::any_of(deformations.begin(), deformations.end(), [](const ASCDeformation* d) { return d == nullptr; }))
	{
		Log::error(kAverageDeformationsCategory, "Cannot average a deformation that does not exist");
		return ASCDeformation(ScaledIso3(std::nullopt));
	}

	std::vector<ScaledIso3> parts;
	parts.reserve(deformations.size());
	std::set<std::string> identifiers;
	for (const ASCDeformation* d : deformations)
	{
		parts.push_back(d->linearPart);
		for (const auto& item : d->structureDeformations)
			identifiers.insert(item.first);
	}
	ASCDeformation result(averageScaledIso3(parts, w));

	// Stands in for inputs without an entry for a structure. It keeps the list as long as the
	// weights, and such an input pulls the average towards no motion of its own.
	const AnatomicalStructureDeformation identity{ScaledIso3(std::nullopt)};
	for (const std::string& id : identifiers)
	{
		std::vector<AnatomicalStructureDeformation> list;
		list.reserve(deformations.size());
		for (const ASCDeformation* d : deformations)
		{
			const auto it = d->structureDeformations.find(id);
			list.push_back(it == d->structureDeformations.end() ? identity : it->second);
		}
		// Without a reference collection the structure average simply goes without a refit.
		const AnatomicalStructure* structure = reference ? reference->anatomicalStructureByIdentifier(id) : nullptr;
		result.structureDeformations.insert_or_assign(id, averageDeformations(list, w, structure));
	}
	return result;
}

ASCDeformation averageDeformations(const std::vector<ASCDeformation>& deformations, std::optional<std::vector<double>> weights, const AnatomicalStructureCollection* reference)
{
	// Pointers into the caller's list, valid for the length of the call, so that the deformations
	// need not be copied to reach the overload that does the work.
	std::vector<const ASCDeformation*> pointers;
	pointers.reserve(deformations.size());
	for (const ASCDeformation& d : deformations)
		pointers.push_back(&d);
	return averageDeformations(pointers, std::move(weights), reference);
}

}
