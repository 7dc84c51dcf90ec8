/*
 * Clones each collection of a set into a local list and publishes that list only once the whole
 * run has succeeded. compute fills the output and sets the status, then takeOutput moves the
 * result to the caller. The set is not owned: its deletion signal clears the pointer, which
 * compute tests before it starts.
 */
#include "collections/SplitASCSetAlgorithm.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"
#include "host/core/SingleInput.h"

#include <utility>

namespace Talvenor {

namespace {

const char* const kSplitASCSetAlgorithmCategory = "AnatomyPlugin.SplitASCSetAlgorithm";

}

bool SplitASCSetAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	return createFromSingleInput<ASCSet>(data, out, [](auto& input) { return new SplitASCSetAlgorithm(input); });
}

SplitASCSetAlgorithm::SplitASCSetAlgorithm(ASCSet& set)
	: m_set(&set)
{
	set.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_set = nullptr; });
}

SplitASCSetAlgorithm::~SplitASCSetAlgorithm() = default;

void SplitASCSetAlgorithm::compute()
{
	// Emptied first, so a run that ends early leaves no earlier result to be taken.
	m_output.clear();
	if (!m_set)
	{
		Log::error(kSplitASCSetAlgorithmCategory, "The collection set to split was deleted");
		setStatus(Error);
		return;
	}
	OwningDataList copies;
	Progress::Task task(progress(), m_set->size(), "Splitting collection set");
	for (int i = 0; i < m_set->size(); ++i)
	{
		if (task.wasCanceled())
		{
			Log::error(kSplitASCSetAlgorithmCategory, "Splitting the collection set was cancelled");
			setStatus(Canceled);
			return;
		}
		// Counted before the null test, so skipped entries advance the progress too.
		task.incrementStep();
		const AnatomicalStructureCollection* collection = m_set->get(i);
		if (!collection)
			continue;
		std::unique_ptr<AnatomicalStructureCollection> copy = cloneCollection(*collection);
		if (!copy)
		{
			Log::error(kSplitASCSetAlgorithmCategory, "Could not copy the collection '" + collection->name() + "'");
			setStatus(Error);
			return;
		}
		copies.add(std::move(copy));
	}
	if (copies.empty())
	{
		Log::error(kSplitASCSetAlgorithmCategory, "The collection set holds no collection to split");
		setStatus(Error);
		return;
	}
	m_output = std::move(copies);
	setStatus(Success);
}

OwningDataList SplitASCSetAlgorithm::takeOutput()
{
	// Leaves a fresh empty list behind, so a second call gives nothing until compute succeeds
	// again.
	return std::exchange(m_output, OwningDataList());
}

}
