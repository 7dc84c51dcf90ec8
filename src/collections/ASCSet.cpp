/*
 * Holds a list of owned collections and presents them to the host as one data object. add() is the
 * way in: it takes ownership, links the collection back to the set, announces it and from then on
 * passes its change signal along. Lookup, bounds and the child list all read the same vector, and
 * a lookup with a negative index goes through the focus of the selection.
 */
#include "collections/ASCSet.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/Log.h"

#include <algorithm>
#include <utility>

namespace Talvenor {

namespace {

const char* const kASCSetCategory = "AnatomyPlugin.ASCSet";

}

ASCSet::ASCSet(bool is2D)
	: m_is2D(is2D)
{
	setName("Per-frame structures");
}

ASCSet::~ASCSet()
{
	// Reset one by one because the vector does not promise in which order clear() destroys its
	// elements.
	for (auto& collection : m_collections)
		collection.reset();
	m_collections.clear();
}

void ASCSet::add(std::unique_ptr<AnatomicalStructureCollection> collection)
{
	if (!collection)
	{
		Log::error(kASCSetCategory, "Refusing to add a null collection");
		return;
	}
	// Compares addresses, so two distinct collections with equal content are both accepted.
	const bool held = std::any_of(m_collections.begin(), m_collections.end(), [&](const auto& c) { return c == collection; });
	if (held)
	{
		// Already owned here: destroying it with the argument would leave the list dangling.
		(void)collection.release();
		Log::error(kASCSetCategory, "Refusing to add a collection that this set already holds");
		return;
	}
	// Taken before the move, which leaves the argument null.
	AnatomicalStructureCollection* added = collection.get();
	m_collections.push_back(std::move(collection));
	added->m_parentSet = this;
	// Listeners already find the collection in the list and linked to its set. Forwarding is
	// connected afterwards, so changes they make to it during this signal are not re-announced by
	// the set.
	signalChildAdded.emitSignal(added);
	added->signalChanged.connect(this, [this] { signalChanged.emitSignal(); });
}

AnatomicalStructureCollection* ASCSet::get(int index)
{
	// Reuses the const lookup; casting const away is sound because the set holds its collections
	// as non-const objects.
	return const_cast<AnatomicalStructureCollection*>(std::as_const(*this).get(index));
}

const AnatomicalStructureCollection* ASCSet::get(int index) const
{
	// With three collections and focus 1, index -1 gives the second collection and index 3 gives
	// null. The range is tested again after the substitution, as the focus may itself be negative
	// or too large.
	if (index < 0)
		index = focus();
	if (index < 0 || index >= size())
		return nullptr;
	return m_collections[static_cast<std::size_t>(index)].get();
}

int ASCSet::size() const
{
	return static_cast<int>(m_collections.size());
}

int ASCSet::kind() const
{
	return KindUnknown;
}

int ASCSet::matrixConvention() const
{
	return DataToWorld;
}

Geometry::AlignedBox ASCSet::bounds() const
{
	Geometry::AlignedBox box;
	// An empty set returns the box as it was default-constructed. The cast makes the call through
	// the host's Data interface, whatever the collection type declares under the same name. No
	// entry can be null here, since add() refuses null.
	for (const auto& collection : m_collections)
		box.addBox(static_cast<const Data&>(*collection).bounds());
	return box;
}

std::string ASCSet::describe() const
{
	return "Anatomical structure collection set with " + std::to_string(size()) + " items";
}

DataList ASCSet::children() const
{
	// The list gets plain pointers; ownership stays with the set.
	DataList list;
	for (const auto& collection : m_collections)
		list.add(collection.get());
	return list;
}

}
