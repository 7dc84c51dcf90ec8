// Copies the collections of one set out as separate data items, in set order. The set is not
// changed. Each run replaces the output that was not taken. A run whose set was deleted, whose
// copy fails, whose progress is cancelled or that copies nothing ends with an error status and
// hands out nothing.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/OwningDataList.h"
#include "host/core/Signal.h"

namespace Talvenor {

class ASCSet;
class DataList;

class SplitASCSetAlgorithm : public Algorithm
{
public:
	// True for a list holding exactly one set; then *out (when given) receives a new algorithm
	// over it, owned by the caller.
	static bool createCompatible(const DataList& data, Algorithm** out);

	explicit SplitASCSetAlgorithm(ASCSet& set);
	~SplitASCSetAlgorithm() override;

	void compute() override;
	// The whole output list; the algorithm's list is empty afterwards.
	OwningDataList takeOutput() override;

private:
	ASCSet* m_set;
	OwningDataList m_output;
	// Clears m_set when the set is deleted.
	SignalReceiver m_inputGuard;
};

}
