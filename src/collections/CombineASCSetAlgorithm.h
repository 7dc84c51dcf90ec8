// Copies several collections into a new set (never 2-D), in list order. The inputs are not
// changed; a collection deleted before compute() is left out. A run in which a copy fails, the
// progress is cancelled, or nothing is copied ends with an error status and hands out no set.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

#include <memory>
#include <vector>

namespace Talvenor {

class ASCSet;
class AnatomicalStructureCollection;
class DataList;

class CombineASCSetAlgorithm : public Algorithm
{
public:
	// True for a non-empty list of collections only; then *out (when given) receives a new
	// algorithm over them, owned by the caller.
	static bool createCompatible(const DataList& data, Algorithm** out);

	explicit CombineASCSetAlgorithm(const std::vector<AnatomicalStructureCollection*>& collections);
	~CombineASCSetAlgorithm() override;

	// Replaces an output that was not taken by a new set of copies.
	void compute() override;
	// The set, when there is one; the algorithm keeps nothing.
	OwningDataList takeOutput() override;

private:
	std::vector<AnatomicalStructureCollection*> m_collections;
	std::unique_ptr<ASCSet> m_output;
	// Clears the pointer of an input that is deleted.
	SignalReceiver m_inputGuard;
};

}
