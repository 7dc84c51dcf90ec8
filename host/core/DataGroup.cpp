/*
 * Keeps the owned children in a vector whose order is the order shown to callers. Null is refused
 * on entry, so loops over the children use them without a test. The signals run inside add(),
 * insert() and take(), so receivers can change the group before these return.
 */
#include "host/core/DataGroup.h"

#include <algorithm>

namespace Talvenor {

DataGroup::~DataGroup() = default;

DataList DataGroup::children() const
{
	DataList list;
	for (const auto& child : m_children)
		list.add(child.get());
	return list;
}

Geometry::AlignedBox DataGroup::bounds() const
{
	Geometry::AlignedBox box;
	for (const auto& child : m_children)
		box.addBox(child->bounds());
	return box;
}

bool DataGroup::add(std::unique_ptr<Data> child)
{
	if (!child || child.get() == this)
		return false;
	// Kept because the move below empties the pointer the signal has to announce.
	Data* added = child.get();
	m_children.push_back(std::move(child));
	signalChildAdded.emitSignal(added);
	return true;
}

bool DataGroup::insert(int index, std::unique_ptr<Data> child)
{
	if (!child || child.get() == this)
		return false;
	Data* added = child.get();
	// With three children, index -1 becomes 0 (front) and 7 becomes 3 (append).
	index = std::clamp(index, 0, numChildren());
	m_children.insert(m_children.begin() + index, std::move(child));
	signalChildAdded.emitSignal(added);
	return true;
}

int DataGroup::indexOf(const Data* child) const
{
	for (std::size_t i = 0; i < m_children.size(); ++i)
		if (m_children[i].get() == child)
			return static_cast<int>(i);
	return -1;
}

std::unique_ptr<Data> DataGroup::take(const Data* child)
{
	auto it = std::find_if(m_children.begin(), m_children.end(), [&](const auto& c) { return c.get() == child; });
	if (!child || it == m_children.end())
		return nullptr;
	signalChildRemoved.emitSignal(it->get());
	// The signal's receivers may have changed the list: look again.
	it = std::find_if(m_children.begin(), m_children.end(), [&](const auto& c) { return c.get() == child; });
	if (it == m_children.end())
		return nullptr;
	// Moved out before the erase, which then destroys just an empty slot and not the child.
	std::unique_ptr<Data> taken = std::move(*it);
	m_children.erase(it);
	return taken;
}

bool DataGroup::contains(const Data* child) const
{
	return child && std::any_of(m_children.begin(), m_children.end(), [&](const auto& c) { return c.get() == child; });
}

}
