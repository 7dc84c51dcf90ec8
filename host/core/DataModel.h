// The host's data model: owns the data objects of a session in a tree of groups under one root
// group. Objects are listed depth-first, each group before its children.
//
// signalDataAdded follows every addition; signalDataRemoved precedes every removal while the
// object is still valid (for a group: its children first, deepest first).
//
// The model also owns the links between its objects (DataLink, such as LinkPose). An object that
// leaves the model leaves its links, and a link left with one member or none is removed.
#pragma once

#include "host/core/DataGroup.h"
#include "host/core/DataLink.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class DataModel : private Utils::NotCopyable
{
public:
	DataModel();
	~DataModel();

	// Takes ownership of the object and puts it into the group (the root when null). A non-empty
	// name renames the object. A group that is not in the model is replaced by the root (logged,
	// level 3, "Core.DataModel"). Null is refused: null result.
	Data* add(std::unique_ptr<Data> data, const std::string& name = {}, DataGroup* group = nullptr);
	// Adds every object of the list in list order (empty slots are skipped); the list ends empty.
	DataList add(OwningDataList&& list, const std::string& name = {}, DataGroup* group = nullptr);

	// Destroys the object (a group with its children); false when it is not in the model.
	bool remove(Data* data);
	// Hands the object (a group with its children) out of the model; null when it is not in it.
	std::unique_ptr<Data> take(Data* data);

	// Number of objects in the whole tree, groups included, the root excluded.
	int size() const;
	// Depth-first position; null outside 0..size()-1.
	Data* get(int index) const;
	// Every object of that kind and modality (0: any), depth-first.
	DataList getAll(int kind = 0, int modality = 0) const;
	bool contains(const Data* data) const;
	// The group holding the object (the root for top-level objects); null when not in the model.
	DataGroup* getParent(const Data* data) const;

	// The links, oldest first.
	std::vector<DataLink*> links() const;
	// Takes the link; null is refused (null result). Members need not be in the model.
	DataLink* addLink(std::unique_ptr<DataLink> link);
	// Destroys the link; false when the model does not hold it.
	bool removeLink(DataLink* link);

	// Whether one link of kind T has every item of the list among its members (false for an
	// empty list).
	template <class T>
	bool hasLink(const DataList& items) const
	{
		if (items.empty())
			return false;
		for (DataLink* link : links())
			if (dynamic_cast<T*>(link))
			{
				bool all = true;
				for (Data* item : items)
					all = all && link->contains(item);
				if (all)
					return true;
			}
		return false;
	}

	// Takes every item of the list out of each link of kind T that holds one of them (and that
	// the predicate, when given, accepts); such a link left with one member or none is removed.
	// Returns the member lists those links had before, in link order, so that exactly these can
	// be linked again later.
	template <class T>
	std::vector<DataList> unlinkData(const DataList& items, const std::function<bool(const T&)>& predicate = {})
	{
		std::vector<DataList> before;
		for (DataLink* link : linksHolding<T>(items))
		{
			if (predicate && !predicate(static_cast<const T&>(*link)))
				continue;
			before.push_back(link->members());
			for (Data* item : items)
				link->remove(item);
			if (link->members().size() <= 1)
				removeLink(link);
		}
		return before;
	}

	// Links the items with kind T: when exactly one such link holds one of them, the others join
	// it; otherwise a new link is made of the items and of every other member of the links that
	// held one of them (each once), and those links are removed. Returns the link, or null for a
	// list of fewer than two items.
	template <class T>
	T* linkData(const DataList& items)
	{
		DataList distinct;
		for (Data* item : items)
			if (!distinct.contains(item))
				distinct.add(item);
		if (distinct.size() < 2)
			return nullptr;
		const std::vector<DataLink*> holding = linksHolding<T>(distinct);
		if (holding.size() == 1)
		{
			for (Data* item : distinct)
				holding.front()->add(item);
			return static_cast<T*>(holding.front());
		}
		auto made = std::make_unique<T>(distinct);
		for (DataLink* link : holding)
			for (Data* member : link->members())
				made->add(member);
		for (DataLink* link : holding)
			removeLink(link);
		return static_cast<T*>(addLink(std::move(made)));
	}

	DataGroup& root() { return m_root; }
	const DataGroup& root() const { return m_root; }

	Signal<Data*> signalDataAdded;
	Signal<Data*> signalDataRemoved;

private:
	void announceRemoval(Data* data);
	// The links of kind T that hold one of the items, each once, oldest first.
	template <class T>
	std::vector<DataLink*> linksHolding(const DataList& items) const
	{
		std::vector<DataLink*> found;
		for (DataLink* link : links())
			if (dynamic_cast<T*>(link))
				for (Data* item : items)
					if (link->contains(item))
					{
						found.push_back(link);
						break;
					}
		return found;
	}

	// Declared before the root: links go after the data they watch is destroyed.
	std::vector<std::unique_ptr<DataLink>> m_links;
	DataGroup m_root;
};

}
