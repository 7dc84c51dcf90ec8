// The algorithm behind the collection editor panel. It computes nothing: it carries the
// collection to its controller and, while it exists, lets the host's data tree list the
// collection's structures as child items. A collection deleted first is left alone.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

class ASCAlgorithm
	: public Algorithm
	, public SignalReceiver
{
public:
	// Switches the collection's child items on.
	explicit ASCAlgorithm(AnatomicalStructureCollection& collection);
	// Switches them off again.
	~ASCAlgorithm() override;

	// Exactly one collection among the items (others are ignored).
	static bool createCompatible(DataList data, Algorithm** out);

	void compute() override;

	// The collection, or null once it was deleted.
	AnatomicalStructureCollection* collection() const { return m_collection; }

private:
	AnatomicalStructureCollection* m_collection;
};

}
