/*
 * Builds the shared behaviour of a collection on the two index accessors that a derived class
 * supplies: listing, lookup, bounds, merging and exposure as host data children. A map from
 * structure address to child item is the state behind the child tree. The added and removed
 * signals fill and empty that map, and listing the children makes an item that is still missing.
 * One flag decides whether children are listed and child signals are sent; the map follows the
 * structures either way, so the flag can be switched at any time.
 */
#include "collections/AnatomicalStructureCollection.h"

#include "model/ContentType.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <utility>

namespace Talvenor {

namespace {

// Presents one structure to the host's data tree: its image sets and meshes are the children,
// kept current through the two stores' signals. The name is the structure's description when the
// item is made; it does not follow later changes.
class AnatomicalStructureDataWrapper
	: public Data
	, public CompoundData
	, public SignalReceiver
{
public:
	explicit AnatomicalStructureDataWrapper(const AnatomicalStructure* structure)
		: m_structure(structure)
	{
		setName(structure->describe());
		follow(structure->images());
		follow(structure->meshes());
	}

	int kind() const override { return KindUnknown; }
	int matrixConvention() const override { return DataToWorld; }
	Geometry::AlignedBox bounds() const override { return {}; }

	// Images come before meshes, and entries without a value are left out. The pointers still
	// belong to the structure's stores, so they last only as long as the entries do.
	DataList children() const override
	{
		DataList list;
		for (const auto& [key, entry] : m_structure->images())
			if (entry.value())
				list.add(entry.value().get());
		for (const auto& [key, entry] : m_structure->meshes())
			if (entry.value())
				list.add(entry.value().get());
		return list;
	}

private:
	// Forwards one store's signals as child signals of this item. Entries already in the store are
	// not announced when connecting; a receiver finds those through children().
	template <class T>
	void follow(const KeyValueStore<std::unique_ptr<T>>& store)
	{
		using Entry = typename KeyValueStore<std::unique_ptr<T>>::Entry;
		store.signalEntryAdded.connect(this, [this](const std::string&, Entry& entry) {
			signalChildAdded.emitSignal(entry.value().get());
		});
		store.signalEntryRemoved.connect(this, [this](const std::string&, T& removed) {
			signalChildRemoved.emitSignal(&removed);
		});
		// A replaced value is reported as a removal followed by an addition, so receivers let go
		// of the old pointer before they get the new one.
		store.signalEntryChanged.connect(this, [this](const std::string&, T& previous, Entry& entry) {
			signalChildRemoved.emitSignal(&previous);
			signalChildAdded.emitSignal(entry.value().get());
		});
	}

	// Not owned. The collection drops this item when the structure is announced as removed.
	const AnatomicalStructure* m_structure;
};

}

AnatomicalStructureCollection::AnatomicalStructureCollection(bool is2D)
	: AnatomicalStructure(is2D)
{
	signalAnatomicalStructureAdded.connect(this, &AnatomicalStructureCollection::onAnatomicalStructureAdded);
	signalAnatomicalStructureRemoved.connect(this, &AnatomicalStructureCollection::onAnatomicalStructureRemoved);
}

AnatomicalStructureCollection::~AnatomicalStructureCollection() = default;

void AnatomicalStructureCollection::configure(const Properties* properties)
{
	AnatomicalStructure::configure(properties);
}

void AnatomicalStructureCollection::configuration(Properties* properties) const
{
	AnatomicalStructure::configuration(properties);
}

bool AnatomicalStructureCollection::empty() const
{
	if (size() != 0)
		return false;
	return AnatomicalStructure::empty();
}

void AnatomicalStructureCollection::clear()
{
	// The loop runs over a list made beforehand, because taking structures out while counting up
	// the index would shift the rest and skip some. The returned owner is not kept, so each
	// structure is destroyed at the end of its statement.
	for (AnatomicalStructure* structure : anatomicalStructures())
		takeAnatomicalStructure(structure);
	AnatomicalStructure::clear();
}

std::vector<const AnatomicalStructure*> AnatomicalStructureCollection::anatomicalStructures() const
{
	std::vector<const AnatomicalStructure*> list;
	const int count = numAnatomicalStructures();
	// A negative count must not reach the cast: -1 would become the largest size_t and reserve
	// would throw. With the clamp it gives an empty list.
	list.reserve(static_cast<std::size_t>(std::max(count, 0)));
	for (int i = 0; i < count; ++i)
		list.push_back(anatomicalStructure(i));
	return list;
}

std::vector<AnatomicalStructure*> AnatomicalStructureCollection::anatomicalStructures()
{
	std::vector<AnatomicalStructure*> list;
	const int count = numAnatomicalStructures();
	list.reserve(static_cast<std::size_t>(std::max(count, 0)));
	for (int i = 0; i < count; ++i)
		list.push_back(anatomicalStructure(i));
	return list;
}

int AnatomicalStructureCollection::matrixConvention() const
{
	return DataToWorld;
}

Geometry::AlignedBox AnatomicalStructureCollection::bounds() const
{
	using AnatomyPlugin::ContentType;
	static const std::vector<ContentType> types = {ContentType::Keypoints, ContentType::PointClouds, ContentType::Meshes, ContentType::Splines, ContentType::Graphs};
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	Geometry::AlignedBox box;
	const int count = numAnatomicalStructures();
	for (int i = 0; i < count; ++i)
		box.addBox(anatomicalStructure(i)->bounds(identity, types));
	// The qualified call picks the structure's own overload, which covers the collection-level
	// content that the loop over the held structures does not reach.
	box.addBox(AnatomicalStructure::bounds(identity, types));
	return box;
}

DataList AnatomicalStructureCollection::children() const
{
	DataList list;
	if (!m_childrenEnabled)
		return list;
	const int count = numAnatomicalStructures();
	for (int i = 0; i < count; ++i)
		list.add(dataWrapper(anatomicalStructure(i)));
	return list;
}

// Compares addresses and not identifiers, so a clone of a held structure gives -1 even when both
// carry the same identifier.
int AnatomicalStructureCollection::anatomicalStructureIndex(const AnatomicalStructure* structure) const
{
	const int count = numAnatomicalStructures();
	for (int i = 0; i < count; ++i)
		if (anatomicalStructure(i) == structure)
			return i;
	return -1;
}

bool AnatomicalStructureCollection::addAnatomicalStructure(std::unique_ptr<AnatomicalStructure>)
{
	return false;
}

std::unique_ptr<AnatomicalStructure> AnatomicalStructureCollection::takeAnatomicalStructure(AnatomicalStructure*)
{
	return nullptr;
}

int AnatomicalStructureCollection::size() const
{
	return numAnatomicalStructures();
}

std::string AnatomicalStructureCollection::elementIdentifier(int index) const
{
	// Checked here because the derived class decides what its accessor does out of range. With 3
	// structures, 0 to 2 pass, while -1 and 3 give an empty string.
	if (index < 0 || index >= numAnatomicalStructures())
		return {};
	const AnatomicalStructure* structure = anatomicalStructure(index);
	return structure ? structure->identifier() : std::string();
}

Geometry::AlignedBox AnatomicalStructureCollection::elementBounds(int index) const
{
	if (index < 0 || index >= numAnatomicalStructures())
		return {};
	const AnatomicalStructure* structure = anatomicalStructure(index);
	using AnatomyPlugin::ContentType;
	// Images count here but not in bounds(), so the box of one element can reach beyond the box of
	// the whole collection.
	return structure ? structure->bounds(Eigen::Matrix4d::Identity(), {ContentType::Meshes, ContentType::PointClouds, ContentType::Keypoints,
													 ContentType::Splines, ContentType::Images, ContentType::Graphs})
					 : Geometry::AlignedBox();
}

// Scans linearly and stops at the first match, so later structures with the same identifier are
// reached only through allAnatomicalStructuresByIdentifier(). Each index must yield a structure,
// since the pointer is used without a null check.
const AnatomicalStructure* AnatomicalStructureCollection::anatomicalStructureByIdentifier(const std::string& identifier) const
{
	const int count = numAnatomicalStructures();
	for (int i = 0; i < count; ++i)
	{
		const AnatomicalStructure* structure = anatomicalStructure(i);
		if (structure->identifier() == identifier)
			return structure;
	}
	return nullptr;
}

AnatomicalStructure* AnatomicalStructureCollection::anatomicalStructureByIdentifier(const std::string& identifier)
{
	// as_const selects the const overload; without it this function would call itself without end.
	// The cast only gives back the write access that the caller already has to this collection.
	return const_cast<AnatomicalStructure*>(std::as_const(*this).anatomicalStructureByIdentifier(identifier));
}

std::vector<const AnatomicalStructure*> AnatomicalStructureCollection::allAnatomicalStructuresByIdentifier(const std::string& identifier) const
{
	std::vector<const AnatomicalStructure*> found;
	for (const AnatomicalStructure* structure : anatomicalStructures())
		if (structure->identifier() == identifier)
			found.push_back(structure);
	return found;
}

std::vector<AnatomicalStructure*> AnatomicalStructureCollection::allAnatomicalStructuresByIdentifier(const std::string& identifier)
{
	std::vector<AnatomicalStructure*> found;
	for (AnatomicalStructure* structure : anatomicalStructures())
		if (structure->identifier() == identifier)
			found.push_back(structure);
	return found;
}

void AnatomicalStructureCollection::merge(const AnatomicalStructureCollection& other, bool skipExisting)
{
	// Listed once, so that copies added below (also when other is this collection) are not visited.
	const std::vector<const AnatomicalStructure*> structures = other.anatomicalStructures();
	for (const AnatomicalStructure* structure : structures)
	{
		// The lookup sees the collection as it grows. If the source holds two structures named "A"
		// and this one holds none, the first copy goes in and the second is then skipped, provided
		// the derived class stores the copy and the clone keeps its identifier. Without
		// skipExisting both are added.
		if (skipExisting && anatomicalStructureByIdentifier(structure->identifier()))
		{
			Log::warning("AnatomicalStructureCollection::merge", "Skipping " + structure->describe() + ", as it exists already.");
			continue;
		}
		addAnatomicalStructure(structure->cloneImpl());
	}
}

void AnatomicalStructureCollection::setEnableChildren(bool enable)
{
	if (enable == m_childrenEnabled)
		return;
	if (enable)
	{
		// The flag must be set before children() is called, which returns an empty list while it
		// is off; no child would be announced otherwise.
		m_childrenEnabled = true;
		for (Data* item : children())
			signalChildAdded.emitSignal(item);
	}
	else
	{
		// Here the list has to be taken before the flag is cleared, for the same reason. Receivers
		// that call children() during the removal signals already get an empty list. The items
		// stay in the map and are used again on the next enabling.
		const DataList items = children();
		m_childrenEnabled = false;
		for (Data* item : items)
			signalChildRemoved.emitSignal(item);
	}
}

void AnatomicalStructureCollection::onAnatomicalStructureAdded(AnatomicalStructure* structure)
{
	if (!structure)
		return;
	// Creates an empty slot for a new address, so a filled one means that an item exists already,
	// either from an earlier announcement or made by dataWrapper().
	auto& slot = m_dataWrappers[structure];
	// The same address announced twice: the host tree must drop the old item before it goes.
	if (slot && m_childrenEnabled)
		signalChildRemoved.emitSignal(slot.get());
	slot = std::make_unique<AnatomicalStructureDataWrapper>(structure);
	if (m_childrenEnabled)
		signalChildAdded.emitSignal(slot.get());
}

void AnatomicalStructureCollection::onAnatomicalStructureRemoved(AnatomicalStructure* structure)
{
	auto it = m_dataWrappers.find(structure);
	if (it == m_dataWrappers.end())
		return;
	// The item leaves the map before the signal, so a lookup by a receiver cannot return it, yet
	// it lives until this function ends and the emitted pointer stays valid throughout.
	std::unique_ptr<Data> item = std::move(it->second);
	m_dataWrappers.erase(it);
	if (m_childrenEnabled)
		signalChildRemoved.emitSignal(item.get());
}

Data* AnatomicalStructureCollection::dataWrapper(const AnatomicalStructure* structure) const
{
	// Works in a const method because the map is mutable. The map keeps ownership, and the
	// returned pointer holds until the structure is announced as removed or added again.
	auto& slot = m_dataWrappers[structure];
	if (!slot)
		slot = std::make_unique<AnatomicalStructureDataWrapper>(structure);
	return slot.get();
}

std::unique_ptr<AnatomicalStructureCollection> cloneCollection(const AnatomicalStructureCollection& collection)
{
	std::unique_ptr<AnatomicalStructure> copy = collection.cloneImpl();
	auto* copied = dynamic_cast<AnatomicalStructureCollection*>(copy.get());
	if (!copied)
		return nullptr;
	// Ownership is given up only after the cast succeeded. On the null return above, the first
	// pointer still owns the copy and destroys it.
	copy.release();
	return std::unique_ptr<AnatomicalStructureCollection>(copied);
}

}
