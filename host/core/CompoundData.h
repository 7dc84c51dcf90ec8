// Mix-in of data objects that expose child data objects in the host's data tree.
#pragma once

#include "host/core/DataList.h"
#include "host/core/Signal.h"

namespace Talvenor {

class Data;

class CompoundData
{
public:
	CompoundData() = default;
	// Copies nothing: the children and connections belong to the copied object.
	CompoundData(const CompoundData&) {}
	CompoundData& operator=(const CompoundData&) { return *this; }
	virtual ~CompoundData() = default;

	// The current children, in display order; none by default.
	virtual DataList children() const { return {}; }

	// A child has appeared / is going away; the argument is the child.
	Signal<Data*> signalChildAdded;
	Signal<Data*> signalChildRemoved;
};

}
