// The host's data model: owns the data objects of a session in a tree of groups under one root
// group. Objects are listed depth-first, each group before its children.
//
// signalDataAdded follows every addition; signalDataRemoved precedes every removal while the
// object is still valid (for a group: its children first, deepest first).
#pragma once

#include "host/core/DataGroup.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <memory>
#include <string>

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

	DataGroup& root() { return m_root; }
	const DataGroup& root() const { return m_root; }

	Signal<Data*> signalDataAdded;
	Signal<Data*> signalDataRemoved;

private:
	void announceRemoval(Data* data);

	DataGroup m_root;
};

}
