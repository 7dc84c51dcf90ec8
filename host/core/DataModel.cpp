/*
 * Keeps the session's objects in a tree and answers each query by walking it from the root; there
 * is no index to keep in step. Additions end in a group's add(). Removals first announce the whole
 * subtree and detach it from its links, then take the object out of its parent. Thus receivers of
 * the removal signal still find the object in the tree.
 */
#include "host/core/DataModel.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Talvenor {

namespace {

// Appends each match before descending, and descends into groups that do not match themselves. A
// root holding A, G (with B inside) and C gives A, G, B, C.
void collect(const DataGroup& group, DataList& out, int kind, int modality)
{
	for (Data* child : group.children())
	{
		if ((kind == 0 || child->kind() == kind) && (modality == 0 || child->modality() == modality))
			out.add(child);
		if (const auto* sub = dynamic_cast<const DataGroup*>(child))
			collect(*sub, out, kind, modality);
	}
}

// Compares addresses only, so the searched object is not dereferenced.
DataGroup* findParent(const DataGroup& group, const Data* data)
{
	for (Data* child : group.children())
	{
		if (child == data)
			return const_cast<DataGroup*>(&group);
		if (const auto* sub = dynamic_cast<const DataGroup*>(child))
			if (DataGroup* found = findParent(*sub, data))
				return found;
	}
	return nullptr;
}

}

DataModel::DataModel()
{
	m_root.setName("Root");
}

DataModel::~DataModel() = default;

Data* DataModel::add(std::unique_ptr<Data> data, const std::string& name, DataGroup* group)
{
	if (!data)
		return nullptr;
	// The root needs its own test: it has no parent, so contains() is false for it.
	if (group && group != &m_root && !contains(group))
	{
		Log::warning("Core.DataModel", "The group is not part of the data model; adding '" + data->name() + "' at the top level");
		group = nullptr;
	}
	if (!group)
		group = &m_root;
	if (!name.empty())
		data->setName(name);
	Data* added = data.get();
	// The group's child-added signal comes first, then the model's signalDataAdded.
	group->add(std::move(data));
	signalDataAdded.emitSignal(added);
	return added;
}

DataList DataModel::add(OwningDataList&& list, const std::string& name, DataGroup* group)
{
	OwningDataList items = std::move(list);
	DataList added;
	for (int i = 0; i < items.size(); ++i)
		if (auto item = items.take(i))
			if (Data* data = add(std::move(item), name, group))
				added.add(data);
	return added;
}

// Children go first: for G holding A and H, with B in H, the order is A, B, H, G. children()
// returns a copy of the list, so a receiver that changes the group does not upset this loop.
void DataModel::announceRemoval(Data* data)
{
	if (auto* group = dynamic_cast<DataGroup*>(data))
		for (Data* child : group->children())
			announceRemoval(child);
	// Sent before the links are touched, so receivers can still see what the object was linked to.
	signalDataRemoved.emitSignal(data);
	// The object leaves its links; a link that falls to one member has nothing left to link.
	for (DataLink* link : links())
		if (link->remove(data) && link->members().size() <= 1)
			removeLink(link);
}

std::vector<DataLink*> DataModel::links() const
{
	std::vector<DataLink*> all;
	all.reserve(m_links.size());
	for (const auto& link : m_links)
		all.push_back(link.get());
	return all;
}

DataLink* DataModel::addLink(std::unique_ptr<DataLink> link)
{
	if (!link)
		return nullptr;
	m_links.push_back(std::move(link));
	return m_links.back().get();
}

bool DataModel::removeLink(DataLink* link)
{
	auto it = std::find_if(m_links.begin(), m_links.end(), [&](const auto& l) { return l.get() == link; });
	if (!link || it == m_links.end())
		return false;
	// Held until the end of the function, so the link is destroyed after m_links no longer lists
	// it.
	std::unique_ptr<DataLink> removed = std::move(*it);
	m_links.erase(it);
	return true;
}

std::unique_ptr<Data> DataModel::take(Data* data)
{
	// Null for the root as well as for foreign objects, so the root cannot be taken out.
	DataGroup* parent = getParent(data);
	if (!parent)
		return nullptr;
	announceRemoval(data);
	return parent->take(data);
}

bool DataModel::remove(Data* data)
{
	return take(data) != nullptr;
}

// Walks the whole tree on each call, as get() does; a loop over many objects is cheaper on one
// getAll() result.
int DataModel::size() const
{
	return getAll().size();
}

Data* DataModel::get(int index) const
{
	return getAll().at(index);
}

DataList DataModel::getAll(int kind, int modality) const
{
	DataList all;
	collect(m_root, all, kind, modality);
	return all;
}

bool DataModel::contains(const Data* data) const
{
	return getParent(data) != nullptr;
}

DataGroup* DataModel::getParent(const Data* data) const
{
	if (!data)
		return nullptr;
	return findParent(m_root, data);
}

}
