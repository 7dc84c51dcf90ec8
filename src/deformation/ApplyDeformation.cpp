/*
 * Moves the content of an anatomical structure, a whole collection, an image set or an image
 * descriptor by a similarity transform, adding pointwise displacements where the deformation has
 * them. The collection overload pairs up structures, adds missing ones if allowed, and hands the
 * pairs to the structure overload, which walks the stores and writes entries into the target
 * entries of the same key. Transforms are checked before anything is written, because source and
 * target may be the same object and a half-done move could not be taken back. A failed object
 * turns the result false but does not stop the others.
 */
#include "deformation/ApplyDeformation.h"

#include "collections/AnatomicalStructureCollection.h"
#include "deformation/ASCDeformation.h"
#include "model/AnatomicalStructure.h"

#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/ImageDescriptorWorld.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/LU>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace Talvenor {

namespace {

const char* const kApplyDeformationCategory = "AnatomyPlugin.ASCDeformation";

// Whether the transform maps finite points to finite points and can be undone.
bool isUsable(const ScaledIso3& g)
{
	if (!g.translation.allFinite())
		return false;
	// Without a centre the finite translation is enough. Rotation and scale are examined only when
	// a centre exists.
	if (!g.center)
		return true;
	// A scale of zero is refused because it collapses all points onto one and cannot be undone.
	return g.center->allFinite() && g.rotation.allFinite() && std::isfinite(g.scale) && g.scale != 0.0;
}

bool isInvertible(const Eigen::Matrix4d& m)
{
	// The finite test comes first, since a decomposition of NaN or infinity means nothing. The
	// rank test is relative to the largest pivot, so a matrix whose entries differ hugely in size,
	// such as a unit rotation with a translation of 1e17, also counts as not invertible.
	return m.allFinite() && Eigen::FullPivLU<Eigen::Matrix4d>(m).isInvertible();
}

// Makes the target entry for a key the source holds: present already, created with
// createMissingObjects (empty, or holding a copy of the source's object), or null (skip the key).
template <class T, class MakeMissing>
KeyValueStoreEntry<T>* targetEntry(KeyValueStore<T>& store, const std::string& key, bool createMissingObjects, MakeMissing makeMissing)
{
	if (store.has(key))
		return &store[key];
	if (!createMissingObjects)
		return nullptr;
	// Indexing is what creates the entry, so a key must not get here unless new objects are
	// allowed. makeMissing then decides whether the entry stays empty or receives an object.
	KeyValueStoreEntry<T>& entry = store[key];
	makeMissing(entry);
	return &entry;
}

// Replaces the target's attributes as a whole, so attributes that only the target had are gone
// afterwards. Callers skip this when source and target are the same structure.
template <class T>
void copyAttributes(const KeyValueStoreEntry<T>& source, KeyValueStoreEntry<T>& target)
{
	const Properties attributes = source.attributes();
	target.modify([&attributes](Properties& edited) { edited = attributes; });
}

// Splines, graphs, point clouds and meshes: each key's object is deformed by `apply` into the
// target object, which a missing key receives as a copy of the source's.
template <class U, class Apply>
bool deformObjects(const KeyValueStore<std::unique_ptr<U>>& sourceStore, KeyValueStore<std::unique_ptr<U>>& targetStore, bool createMissingObjects, bool copyAttributesOver, Apply apply)
{
	bool ok = true;
	for (const auto& [key, sourceEntry] : sourceStore)
	{
		// Entries without a usable object are passed over and do not count as a failure.
		if (!sourceEntry.isValid() || !sourceEntry.value())
			continue;
		const U& sourceObject = *sourceEntry.value();
		auto* entry = targetEntry(targetStore, key, createMissingObjects, [&sourceObject](KeyValueStoreEntry<std::unique_ptr<U>>& created) {
			created.replace(std::make_unique<U>(sourceObject));
		});
		// A target entry without an object has nothing to receive the points.
		if (!entry || !entry->value())
			continue;
		// The call stands to the left of && so that it runs for each remaining key even after an
		// earlier one failed. When source and target are the same structure, both arguments are
		// the same object and apply works in place.
		ok = apply(key, sourceObject, *entry->value()) && ok;
		if (copyAttributesOver)
			copyAttributes(sourceEntry, *entry);
	}
	return ok;
}

// The result points into the map, so it must not be kept beyond a change to the map. Null means
// the key has no deformation of its own.
const AnatomicalStructurePointwiseDeformation* entryFor(const AnatomicalStructureDeformation::PointwiseDeformations& map, const std::string& key)
{
	const auto it = map.find(key);
	return it == map.end() ? nullptr : &it->second;
}

bool isFrozen(const AnatomicalStructure& structure)
{
	// The starting value matters when the attribute is absent: such a structure counts as not
	// frozen.
	bool frozen = false;
	return structure.attributes().param("_frozen", frozen) && frozen;
}

// Adds a deep copy of the structure to the collection and returns the structure the collection
// now holds for it (a collection may hold a converted copy), or null when it refused the copy.
AnatomicalStructure* addCopy(const AnatomicalStructure& structure, AnatomicalStructureCollection& collection)
{
	std::unique_ptr<AnatomicalStructure> copy = structure.cloneImpl();
	if (!copy)
		return nullptr;
	AnatomicalStructure* added = nullptr;
	// The listener has to be connected before the addition, because the announcement it waits for
	// is made while the structure is being added.
	SignalReceiver listener;
	collection.signalAnatomicalStructureAdded.connect(&listener, [&added](AnatomicalStructure* s) { added = s; });
	const std::string identifier = structure.identifier();
	if (!collection.addAnatomicalStructure(std::move(copy)))
		return nullptr;
	if (added)
		return added;
	// A collection that announces nothing: its last structure of that identifier is the copy.
	const std::vector<AnatomicalStructure*> namesakes = collection.allAnatomicalStructuresByIdentifier(identifier);
	return namesakes.empty() ? nullptr : namesakes.back();
}

}

bool applyDeformation(const AnatomicalStructure& source, const ScaledIso3& outer, const AnatomicalStructureDeformation& deformation, AnatomicalStructure& target, bool createMissingObjects)
{
	const ScaledIso3 transform = outer * deformation.linearPart;
	const Eigen::Matrix4d matrix = transform.toMatrix();
	// Computed up front so that the test below covers it too: a good transform on top of a source
	// frame without an inverse is turned down before the target changes.
	const Eigen::Matrix4d frame = matrix * source.matrixToWorld();
	if (!isUsable(transform) || !isInvertible(matrix) || !isInvertible(frame))
	{
		Log::error(kApplyDeformationCategory, "Cannot apply a deformation whose transform is not finite or has no inverse");
		return false;
	}
	const bool other = &source != &target;
	// Stands in for keys that have no pointwise deformation: the transform alone, without
	// displacements.
	const AnatomicalStructurePointwiseDeformation linearOnly(transform, std::nullopt);

	for (const auto& [key, sourceEntry] : source.keypoints())
	{
		if (!sourceEntry.isValid())
			continue;
		auto* entry = targetEntry(target.keypoints(), key, createMissingObjects, [](auto&) {});
		if (!entry)
			continue;
		const auto pair = deformation.keypointDeformations.find(key);
		// Only the second member of the pair, the displacement, is used here, and it is added
		// before the transform. A keypoint at (1, 2, 3) with displacement (0, 0, 1) under a shift
		// of (10, 0, 0) ends at (11, 2, 4).
		const Eigen::Vector3d p = pair == deformation.keypointDeformations.end() ? sourceEntry.value() : Eigen::Vector3d(sourceEntry.value() + pair->second.second);
		Eigen::Vector3d moved = transform * p;
		// An infinite position is as unusable as NaN: let the store refuse both the same way.
		if (!moved.allFinite())
			moved.setConstant(std::numeric_limits<double>::quiet_NaN());
		*entry = moved;
		if (other)
			copyAttributes(sourceEntry, *entry);
	}

	// A plane (n, d) holds the points with n.x + d = 0, and the inverse transpose keeps this true
	// for the moved points. Under a shift of (0, 0, 5) the plane z = 2, stored as (0, 0, 1, -2),
	// becomes (0, 0, 1, -7), which is z = 7.
	const Eigen::Matrix4d planeMatrix = transform.inverse().toMatrix().transpose();
	for (const auto& [key, sourceEntry] : source.planes())
	{
		if (!sourceEntry.isValid())
			continue;
		auto* entry = targetEntry(target.planes(), key, createMissingObjects, [](auto&) {});
		if (!entry)
			continue;
		entry->replace(planeMatrix * sourceEntry.value());
		if (other)
			copyAttributes(sourceEntry, *entry);
	}

	// Gives the full deformation for one key: the key's own pointwise part first, then the
	// transform. It is returned by value, so the entry in the deformation stays unchanged.
	const auto pointwise = [&](const AnatomicalStructureDeformation::PointwiseDeformations& map, const std::string& key) {
		const AnatomicalStructurePointwiseDeformation* w = entryFor(map, key);
		return w ? transform * *w : linearOnly;
	};
	bool ok = deformObjects(source.splines(), target.splines(), createMissingObjects, other, [&](const std::string& key, const Spline& from, Spline& to) {
		return applyDeformation(from, pointwise(deformation.splineDeformations, key), to);
	});
	ok = deformObjects(source.graphs(), target.graphs(), createMissingObjects, other, [&](const std::string& key, const Graph& from, Graph& to) {
		return applyDeformation(from, pointwise(deformation.graphDeformations, key), to);
	}) && ok;
	ok = deformObjects(source.pointClouds(), target.pointClouds(), createMissingObjects, other, [&](const std::string& key, const PointCloud& from, PointCloud& to) {
		return applyDeformation(from, pointwise(deformation.pointCloudDeformations, key), to);
	}) && ok;
	ok = deformObjects(source.meshes(), target.meshes(), createMissingObjects, other, [&](const std::string& key, const Mesh& from, Mesh& to) {
		// Meshes hand the transform and the key's entry over separately instead of composing them
		// first as the other kinds do.
		const AnatomicalStructurePointwiseDeformation* w = entryFor(deformation.meshDeformations, key);
		return w ? applyDeformation(from, transform, *w, to) : applyDeformation(from, linearOnly, to);
	}) && ok;

	for (const auto& [key, sourceEntry] : source.images())
	{
		if (!sourceEntry.isValid() || !sourceEntry.value())
			continue;
		const SharedImageSet& sourceSet = *sourceEntry.value();
		auto* entry = targetEntry(target.images(), key, createMissingObjects, [&sourceSet](KeyValueStoreEntry<std::unique_ptr<SharedImageSet>>& created) {
			created.replace(sourceSet.clone());
		});
		// A missing set whose copy failed was refused by the store: nothing to move.
		if (!entry || !entry->value())
			continue;
		// The result is deliberately not merged into ok, which speaks only for splines, graphs,
		// point clouds and meshes. A set that cannot be moved stays in place.
		applyScaledIso3(sourceSet, transform, *entry->value(), nullptr);
		if (other)
			copyAttributes(sourceEntry, *entry);
	}

	for (const auto& [key, sourceEntry] : source.deformations())
	{
		if (!sourceEntry.isValid())
			continue;
		auto* entry = targetEntry(target.deformations(), key, createMissingObjects, [](auto&) {});
		if (!entry)
			continue;
		// Built in a separate object because the source entry and the target entry may be one and
		// the same. On failure the target entry keeps what it had, and ok is not touched.
		AnatomicalStructureDeformation reexpressed{ScaledIso3(std::nullopt)};
		if (applyDeformation(sourceEntry.value(), outer, deformation, reexpressed))
			entry->replace(std::move(reexpressed));
	}

	// The content already sits at its new world position, so only the frame is set here, without
	// carrying the content along a second time.
	target.setMatrixToWorld(frame, false);
	return ok;
}

bool applyDeformation(const AnatomicalStructure& source, const AnatomicalStructureDeformation& deformation, AnatomicalStructure& target, bool createMissingObjects)
{
	return applyDeformation(source, ScaledIso3(std::nullopt), deformation, target, createMissingObjects);
}

bool applyDeformation(const AnatomicalStructureCollection& source, const ASCDeformation& deformation, AnatomicalStructureCollection& target, bool createMissingObjects, bool createMissingAnatomicalStructures)
{
	if (!isUsable(deformation.linearPart) || !isInvertible(deformation.linearPart.toMatrix()))
	{
		Log::error(kApplyDeformationCategory, "Cannot apply a collection deformation whose transform is not finite or has no inverse");
		return false;
	}
	const AnatomicalStructureDeformation linearOnly(deformation.linearPart);
	bool ok = true;
	{
		// Blocks only signalChanged, so the announcement of an added structure still reaches
		// addCopy. The enclosing braces end the blocker's life before the signal is emitted below;
		// without them that emission would be held back as well.
		SignalBlocker blocker(target.signalChanged);
		// The pairs are worked out once, before the loop adds structures, so the additions made
		// here are not visited themselves.
		for (const ASCDeformation::ASCorrespondence& pair : ASCDeformation::getCorrespondingStructures(source, target, createMissingAnatomicalStructures))
		{
			const AnatomicalStructure* s = structureAt(source, pair.sourceIndex);
			if (!s || isFrozen(*s))
				continue;
			AnatomicalStructure* t = structureAt(target, pair.targetIndex);
			if (!t)
			{
				// The copy still has the source's pose. It is deformed further down like a
				// structure that was there already.
				t = addCopy(*s, target);
				if (!t)
				{
					Log::error(kApplyDeformationCategory, "Failed to add missing structure with identifier: " + s->identifier());
					ok = false;
					continue;
				}
			}
			const auto entry = deformation.structureDeformations.find(s->identifier());
			// An entry is found by identifier, so it is used only where that identifier is
			// unambiguous. Structures sharing an identifier move by the linear part alone, even if
			// an entry exists.
			if (pair.unique && entry != deformation.structureDeformations.end())
				ok = applyDeformation(*s, deformation.linearPart, entry->second, *t, createMissingObjects) && ok;
			else
			{
				// An empty structure that was there before is not filled unless structures may be
				// created: it stands for content the caller chose not to have.
				const bool create = createMissingObjects && (createMissingAnatomicalStructures || !t->empty());
				ok = applyDeformation(*s, linearOnly, *t, create) && ok;
			}
		}
		// The casts treat both collections as plain structures, so that this call handles their
		// own stores and frame instead of pairing structures again.
		ok = applyDeformation(static_cast<const AnatomicalStructure&>(source), linearOnly, static_cast<AnatomicalStructure&>(target), createMissingObjects) && ok;
	}
	// Emitted even when ok is false, because other structures may have changed.
	target.signalChanged.emitSignal();
	return ok;
}

bool applyScaledIso3(const SharedImageSet& input, const ScaledIso3& transform, SharedImageSet& output, const Eigen::Matrix4d* baseMatrix)
{
	if (input.size() != output.size())
	{
		Log::warning(kApplyDeformationCategory, fmt::format("Input and output sizes ({} vs {}) need to match for applyScaledIso3", output.size(), input.size()));
		return false;
	}
	if (input.empty())
		return false;

	const Eigen::Matrix4d matrix = transform.toMatrix();
	Eigen::Matrix4d base = Eigen::Matrix4d::Identity();
	// Makes the first image land on the base matrix while the others keep their pose relative to
	// it. With images at z = 1 and z = 4 and a base at z = 10, they go to 10 and 13 before the
	// transform is applied. The empty check above must come first, as image 0 is read here.
	if (baseMatrix)
		base = *baseMatrix * input.get(0)->matrixFromWorld();
	if (!isUsable(transform) || !matrix.allFinite() || !base.allFinite())
	{
		Log::error(kApplyDeformationCategory, "Cannot move images by a transform that is not finite");
		return false;
	}
	// All poses are computed before any is set, so that a refused one leaves every image in place
	// and the output may be the input itself.
	std::vector<Eigen::Matrix4d> poses(std::size_t(input.size()));
	for (int n = input.size() - 1; n >= 0; --n)
	{
		poses[std::size_t(n)] = matrix * base * input.get(n)->matrixToWorld();
		if (!isInvertible(poses[std::size_t(n)]))
		{
			Log::error(kApplyDeformationCategory, "Cannot move images to a pose without an inverse");
			return false;
		}
	}
	for (int n = output.size() - 1; n >= 0; --n)
		output.get(n)->setMatrixToWorld(poses[std::size_t(n)]);
	// One announcement covers the whole set, after the last image has its pose, so listeners do
	// not see a half-moved set.
	output.signalMatrixToWorldChanged.emitSignal(&output);
	return true;
}

bool applyScaledIso3(const ImageDescriptorWorld& input, const ScaledIso3& transform, ImageDescriptorWorld& output, bool scaleIntoSpacing)
{
	// Rotation and scale are tested even without a centre, because the spacing branch below uses
	// them directly.
	if (!transform.translation.allFinite() || !transform.rotation.allFinite() || !std::isfinite(transform.scale) || (transform.center && !transform.center->allFinite()))
	{
		Log::error(kApplyDeformationCategory, "Cannot move an image descriptor by a transform that is not finite");
		return false;
	}
	const Eigen::Matrix4d m = input.matrixToWorld();
	if (!scaleIntoSpacing)
	{
		output.setMatrixToWorld(transform.toMatrix() * m);
		return true;
	}
	Eigen::Matrix4d moved = m;
	moved.block<3, 3>(0, 0) = transform.rotation * m.block<3, 3>(0, 0);
	// The position goes through the full transform, scale included, while the axes above only
	// turn. A scale of 2 about the origin thus moves a position of (10, 0, 0) to (20, 0, 0).
	moved.block<3, 1>(0, 3) = transform * Eigen::Vector3d(m.block<3, 1>(0, 3));
	output.setMatrixToWorld(moved);
	// Starts from the output's own spacing, not the input's, so the caller must have set it
	// beforehand. With a scale of 2 a spacing of 0.5 becomes 1, and a repeated call multiplies
	// again.
	output.setSpacing(output.spacing * transform.scale, output.isMetric);
	return true;
}

}
