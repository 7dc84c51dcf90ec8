// A link between data objects of the host's data model: a set of members that share something (a
// pose, a selection). The data model owns its links; a member leaving the model leaves its links,
// and a link left with one member or none is removed (DataModel).
#pragma once

#include "host/core/DataList.h"

namespace Talvenor {

class Data;

class DataLink
{
public:
	DataLink() = default;
	virtual ~DataLink();
	DataLink(const DataLink&) = delete;
	DataLink& operator=(const DataLink&) = delete;

	// The members in the order they joined.
	const DataList& members() const { return m_members; }
	bool contains(const Data* data) const { return m_members.contains(data); }

	// Adds a member; null and members already linked are refused (false).
	bool add(Data* data);
	// Removes a member; false when it is not one.
	bool remove(Data* data);

protected:
	// Hooks of the kinds of links: called after a member joined, before a member leaves.
	virtual void memberAdded(Data*) {}
	virtual void memberRemoved(Data*) {}

private:
	DataList m_members;
};

}
