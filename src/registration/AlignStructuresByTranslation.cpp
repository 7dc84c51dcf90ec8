/*
 * Estimates one shift vector per pair of structures that share an identifier, reduces these
 * vectors to one translation and applies it to the moving collection in place. computeRegistration
 * first counts identifiers to find the unambiguous pairs, then asks pairVector for each one's
 * fixed-minus-moving vector. If no pair yields a vector, the centres of the two whole collections
 * supply a single one. The translation is applied last, so a run that finds no vector returns
 * before touching the moving collection. The helpers in the unnamed namespace hold no state; the
 * once-per-process warning flag is the one thing that runs share.
 */
#include "registration/AlignStructuresByTranslation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "model/AnatomicalStructure.h"
#include "registration/ModifyBehavior.h"
#include "toolbox/Centres.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor::ASCRegistrationMethods {

namespace {

using AnatomyPluginUtils::approximateCenter;

// The mean of c(F, key) - c(M, key) over the keys both stores hold whose centres exist.
template <class Store, class Centre>
std::optional<Eigen::Vector3d> meanDifference(const Store& fixed, const Store& moving, Centre centre)
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	// Keys are walked on the fixed side, so a key that exists in just one store has no influence.
	// With shared keys differing by (2,0,0) and (4,0,0) the result is (3,0,0).
	for (const auto& [key, entry] : fixed)
	{
		if (!moving.has(key))
			continue;
		const std::optional<Eigen::Vector3d> f = centre(entry.value());
		const std::optional<Eigen::Vector3d> m = centre(moving[key].value());
		// An entry lacking a centre on either side is left out of both sum and count, so it does
		// not drag the mean towards zero.
		if (!f || !m)
			continue;
		sum += *f - *m;
		++count;
	}
	// Having no usable shared key is reported as no value rather than a zero vector, which would
	// read as "already aligned"; it also avoids dividing by zero.
	if (count == 0)
		return std::nullopt;
	return Eigen::Vector3d(sum / count);
}

template <class Pointer>
std::optional<Eigen::Vector3d> objectCentre(const Pointer& object)
{
	if (!object)
		return std::nullopt;
	return approximateCenter(*object);
}

// Tries the content kinds in a fixed order and returns the first that yields a vector, so kinds
// are never averaged together. A kind whose shared keys all lack centres yields nothing and the
// next one is tried.
std::optional<Eigen::Vector3d> pairVector(const AnatomicalStructure& f, const AnatomicalStructure& m)
{
	const auto keypoint = [](const Eigen::Vector3d& p) -> std::optional<Eigen::Vector3d> {
		// One non-finite coordinate would spoil the whole mean, so such a keypoint counts as
		// having no centre.
		if (!p.allFinite())
			return std::nullopt;
		return p;
	};
	const auto object = [](const auto& pointer) { return objectCentre(pointer); };
	if (auto v = meanDifference(f.keypoints(), m.keypoints(), keypoint))
		return v;
	if (auto v = meanDifference(f.graphs(), m.graphs(), object))
		return v;
	if (auto v = meanDifference(f.splines(), m.splines(), object))
		return v;
	if (auto v = meanDifference(f.pointClouds(), m.pointClouds(), object))
		return v;
	if (auto v = meanDifference(f.meshes(), m.meshes(), object))
		return v;
	if (auto v = meanDifference(f.images(), m.images(), object))
		return v;
	const std::optional<Eigen::Vector3d> cf = approximateCenter(f);
	const std::optional<Eigen::Vector3d> cm = approximateCenter(m);
	if (cf && cm)
		return Eigen::Vector3d(*cf - *cm);
	return std::nullopt;
}

// The entries of a store whose content offers no centre, each as `what` says.
template <class Store, class What>
void entriesWithoutCentre(const Store& store, std::vector<std::string>& found, What what)
{
	// Uses the same objectCentre test as the pairing, so a null object is reported like an empty
	// one.
	for (const auto& [key, entry] : store)
		if (!objectCentre(entry.value()))
			found.push_back(what(key));
}

// Why a structure offers no position to align by, in the user's words; empty when it does.
std::string whyNoPosition(const AnatomicalStructure& structure)
{
	// A structure with a finite centre ends here with an empty string; the listing below is
	// reached just when there is no centre at all.
	if (const std::optional<Eigen::Vector3d> centre = approximateCenter(structure))
		return centre->allFinite() ? std::string() : "its content lies beyond the coordinates a position can hold";
	std::vector<std::string> found;
	const auto named = [](const std::string& kind, const std::string& lacks) {
		return [kind, lacks](const std::string& key) { return "the " + kind + " \"" + key + "\" " + lacks; };
	};
	entriesWithoutCentre(structure.images(), found,
		named("image set", "holds nothing to centre it by (its voxels sum to 0 or less, as in a label map without a label)"));
	entriesWithoutCentre(structure.meshes(), found, named("mesh", "has no vertices"));
	entriesWithoutCentre(structure.pointClouds(), found, named("point cloud", "has no points"));
	entriesWithoutCentre(structure.graphs(), found, named("graph", "has no nodes"));
	entriesWithoutCentre(structure.splines(), found, named("spline", "has no points"));
	if (found.empty())
		return "it holds no keypoint, mesh, image or other content to place it by";
	std::string why;
	for (const std::string& each : found)
		why += (why.empty() ? "" : "; ") + each;
	return why;
}

// Names, before the refusal, every structure of the two collections that offers no position,
// and why, or a collection without structures.
void logWhatGivesNoPosition(const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& moving)
{
	for (const auto& [collection, side] : {std::pair{&fixed, "fixed"}, std::pair{&moving, "moving"}})
	{
		if (collection->numAnatomicalStructures() == 0)
			Log::warning("", std::string("The ") + side + " collection holds no structure");
		for (int i = 0; i < collection->numAnatomicalStructures(); ++i)
			if (const AnatomicalStructure* structure = collection->anatomicalStructure(i))
				if (const std::string why = whyNoPosition(*structure); !why.empty())
					Log::warning("", std::string("The ") + side + " structure " + structure->identifier() + " gives no position to align by: " + why);
	}
}

}

Eigen::Vector3d AlignStructuresByTranslation::upperMedian(const std::vector<Eigen::Vector3d>& vectors)
{
	// Each axis is sorted on its own, so the result need not equal one of the inputs: (0,5,0),
	// (1,0,0) and (9,1,0) give (1,1,0).
	Eigen::Vector3d t = Eigen::Vector3d::Zero();
	// Without this return, the middle iterator would be the end iterator and could not be read.
	if (vectors.empty())
		return t;
	std::vector<double> values(vectors.size());
	for (int axis = 0; axis < 3; ++axis)
	{
		for (std::size_t i = 0; i < vectors.size(); ++i)
			values[i] = vectors[i][axis];
		auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
		// Only the middle element has to be in its sorted place. The reordering does no harm
		// because the values are refilled for the next axis.
		std::nth_element(values.begin(), middle, values.end());
		t[axis] = *middle;
	}
	return t;
}

bool AlignStructuresByTranslation::computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving)
{
	// The warning about identifiers that do not pair one to one appears once per process, from
	// whichever thread meets one first.
	static std::atomic<bool> once{true};

	std::map<std::string, int> fixedCount, pairCount;
	for (int i = 0; i < fixed.numAnatomicalStructures(); ++i)
	{
		const std::string id = fixed.anatomicalStructure(i)->identifier();
		++fixedCount[id];
		// Counts fixed-moving matches, not moving structures: two fixed and one moving structure
		// with the same identifier give a pair count of 2.
		for (int j = 0; j < moving.numAnatomicalStructures(); ++j)
			if (moving.anatomicalStructure(j)->identifier() == id)
				++pairCount[id];
	}

	std::vector<Eigen::Vector3d> vectors;
	for (int i = 0; i < fixed.numAnatomicalStructures(); ++i)
	{
		const AnatomicalStructure& f = *fixed.anatomicalStructure(i);
		const std::string id = f.identifier();
		const int nFixed = fixedCount[id];
		const int nPairs = pairCount[id];
		// A fixed structure without a moving partner has a pair count of 0; if its identifier is
		// unique it matches neither branch and is skipped silently.
		if (nFixed == 1 && nPairs == 1)
		{
			const AnatomicalStructure* m = moving.anatomicalStructureByIdentifier(id);
			if (!m || !contributesToRegistration(*m))
				continue;
			// Non-finite vectors are dropped here because a NaN has no place in the ordering that
			// the median relies on.
			if (std::optional<Eigen::Vector3d> v = pairVector(f, *m); v && v->allFinite())
				vectors.push_back(*v);
		}
		else if (nFixed > 1 || nPairs > 1)
		{
			// The exchange returns true to a single caller, so the message names just the first
			// such identifier met.
			if (once.exchange(false))
				Log::warning("", "Ignoring non one-to-one mapping of anatomical structure " + id + " for translation alignment.");
		}
	}

	if (vectors.empty())
	{
		const std::optional<Eigen::Vector3d> cf = approximateCenter(static_cast<const AnatomicalStructureCollection&>(fixed));
		const std::optional<Eigen::Vector3d> cm = approximateCenter(static_cast<const AnatomicalStructureCollection&>(moving));
		// The difference is tested as well, since two finite but huge centres can still overflow
		// when subtracted.
		if (cf && cm && (*cf - *cm).allFinite())
			vectors.push_back(*cf - *cm);
		else
		{
			logWhatGivesNoPosition(fixed, moving);
			Log::error("", "No structures to align");
			return false;
		}
	}

	ScaledIso3 shift;
	// The vectors point from moving to fixed, so the translation is added to moving positions as
	// it is. A lone fallback vector passes through the median unchanged.
	shift.translation = upperMedian(vectors);
	// A translation the collection cannot be moved by (the application says why) moved nothing.
	return applyDeformation(moving, ASCDeformation(shift), moving, false, false);
}

}
