// Abstract collection of anatomical structures. It is at once a structure (its frame is the
// collection frame, its stores hold collection-level content), a host data object, a compound data
// object that can expose each structure as a child data item, and a selectable whose selection and
// focus are structure indices.
//
// A derived class stores the structures and supplies numAnatomicalStructures() and
// anatomicalStructure(i) in a stable order (index order); everything else here works on top of
// those two. The derived class emits signalAnatomicalStructureAdded after a structure became
// reachable and signalAnatomicalStructureRemoved after it stopped being reachable. The
// collection's own handlers of these two signals are connected in the constructor, before any
// other receiver, so a structure's child data item exists (or is gone) before other receivers run.
// signalChanged is never emitted here: editors and algorithms emit it after changing the
// collection. Nothing is emitted on destruction. Not thread-safe.
#pragma once

#include "model/AnatomicalStructure.h"

#include "host/core/AlignedBox.h"
#include "host/core/CompoundData.h"
#include "host/core/Data.h"
#include "host/core/DataList.h"
#include "host/core/Selectable.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class ASCSet;
class Properties;

class AnatomicalStructureCollection
	: public AnatomicalStructure
	, public Data
	, public CompoundData
	, public SignalReceiver
	, public Selectable
{
public:
	explicit AnatomicalStructureCollection(bool is2D);
	// Destroys the child data items without child-removed signals.
	~AnatomicalStructureCollection() override;

	// The structure's configuration (sub-blocks "attributes" and "parameters"); serves both bases.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	// One text for both bases; the concrete collection provides it.
	std::string describe() const override = 0;

	// False when any structure is held, otherwise whether the collection-level stores are empty.
	bool empty() const override;
	// Takes every structure out (one signalAnatomicalStructureRemoved each) and destroys it, then
	// clears the collection-level content, parameters and attributes.
	void clear() override;

	virtual int numAnatomicalStructures() const = 0;
	// The structure at the index; the derived class decides what an index out of range does.
	virtual const AnatomicalStructure* anatomicalStructure(int index) const = 0;
	virtual AnatomicalStructure* anatomicalStructure(int index) = 0;
	// All structures in index order.
	virtual std::vector<const AnatomicalStructure*> anatomicalStructures() const;
	virtual std::vector<AnatomicalStructure*> anatomicalStructures();

	// Always DataToWorld: the host data matrix is the collection frame.
	int matrixConvention() const override;
	// World box of the keypoints, point clouds, meshes, splines and graphs of every structure and
	// of the collection-level content; images, planes and deformations do not count.
	Geometry::AlignedBox bounds() const override;
	using AnatomicalStructure::bounds;
	// The child data items in index order while children are enabled, otherwise none.
	DataList children() const override;

	// First index holding the structure, or -1.
	virtual int anatomicalStructureIndex(const AnatomicalStructure* structure) const;
	// Takes the structure in; this class has no storage, refuses it and destroys it.
	virtual bool addAnatomicalStructure(std::unique_ptr<AnatomicalStructure> structure);
	// Hands the structure out to the caller; this class holds none and returns null.
	virtual std::unique_ptr<AnatomicalStructure> takeAnatomicalStructure(AnatomicalStructure* structure);

	// Number of structures, also the selectable's size.
	int size() const override;
	// The identifier of the structure at the index; empty out of range.
	std::string elementIdentifier(int index) const override;
	// The world box of the structure's meshes, point clouds, keypoints, splines, images and graphs.
	Geometry::AlignedBox elementBounds(int index) const override;

	// First structure in index order whose identifier() equals the text exactly, or null.
	const AnatomicalStructure* anatomicalStructureByIdentifier(const std::string& identifier) const;
	AnatomicalStructure* anatomicalStructureByIdentifier(const std::string& identifier);
	// Every structure with that identifier, in index order.
	std::vector<const AnatomicalStructure*> allAnatomicalStructuresByIdentifier(const std::string& identifier) const;
	std::vector<AnatomicalStructure*> allAnatomicalStructuresByIdentifier(const std::string& identifier);

	// Adds a deep copy of each structure of `other` (listed once before anything is added, so a
	// collection may merge itself). With skipExisting, a structure whose identifier is already
	// present is skipped with a warning (level 3, "AnatomicalStructureCollection::merge").
	void merge(const AnatomicalStructureCollection& other, bool skipExisting);

	// Exposes the structures as child data items (child-added per item on enabling, child-removed
	// per item on disabling); setting the current state again does nothing.
	void setEnableChildren(bool enable);
	bool childrenEnabled() const { return m_childrenEnabled; }

	// The set holding this collection, or null; set by ASCSet::add.
	ASCSet* parentSet() const { return m_parentSet; }

	using AnatomicalStructure::matrixToWorld;
	using AnatomicalStructure::setMatrixToWorld;
	using Data::setMatrixToWorld;

	// A structure was taken out; the caller owns it now.
	Signal<AnatomicalStructure*> signalAnatomicalStructureRemoved;
	// A structure was added.
	Signal<AnatomicalStructure*> signalAnatomicalStructureAdded;
	// Emitted by editors and algorithms after they changed the collection.
	Signal<> signalChanged;

private:
	friend class ASCSet;

	void onAnatomicalStructureAdded(AnatomicalStructure* structure);
	void onAnatomicalStructureRemoved(AnatomicalStructure* structure);
	// The child data item of the structure, created (silently) when missing.
	Data* dataWrapper(const AnatomicalStructure* structure) const;

	bool m_childrenEnabled = false;
	mutable std::map<const AnatomicalStructure*, std::unique_ptr<Data>> m_dataWrappers;
	ASCSet* m_parentSet = nullptr;
};

// A deep copy of the collection through its cloneImpl(), or null when the copy is not a collection.
std::unique_ptr<AnatomicalStructureCollection> cloneCollection(const AnatomicalStructureCollection& collection);

}
