// Empties a collection: all structures and the collection's own content.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

class ClearASCAlgorithm
	: public Algorithm
	, public SignalReceiver
{
public:
	explicit ClearASCAlgorithm(AnatomicalStructureCollection& collection);
	~ClearASCAlgorithm() override;

	// Exactly one item, a collection.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// A collection deleted before compute() fails the run (level 4).
	void compute() override;
	OwningDataList takeOutput() override { return {}; }

private:
	AnatomicalStructureCollection* m_collection;
	SignalReceiver m_inputGuard;
};

}
