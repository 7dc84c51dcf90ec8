/*
 * Clones a list of collections into one new set. createCompatible checks the input types and
 * builds the algorithm, compute fills a local set and publishes it in m_output only on success,
 * and takeOutput moves it out. Signal connections null the pointers of inputs deleted in the
 * meantime, which compute then skips.
 */
#include "collections/CombineASCSetAlgorithm.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureCollection.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Progress.h"

#include <algorithm>

namespace Talvenor {

namespace {

const char* const kCombineASCSetAlgorithmCategory = "AnatomyPlugin.CombineASCSetAlgorithm";

}

bool CombineASCSetAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.empty())
		return false;
	std::vector<AnatomicalStructureCollection*> collections;
	for (Data* item : data)
	{
		// A null item fails the cast as well, so the whole list is refused.
		auto* collection = dynamic_cast<AnatomicalStructureCollection*>(item);
		if (!collection)
			return false;
		collections.push_back(collection);
	}
	if (out)
		*out = new CombineASCSetAlgorithm(collections);
	return true;
}

CombineASCSetAlgorithm::CombineASCSetAlgorithm(const std::vector<AnatomicalStructureCollection*>& collections)
	: m_collections(collections)
{
	for (AnatomicalStructureCollection* collection : m_collections)
		if (collection)
			collection->signalDataDeleted.connect(&m_inputGuard, [this, collection](const Data*) {
				// Nulling instead of erasing keeps the list's size and order, and covers an input
				// listed twice. The guard is declared after m_collections and so is destroyed
				// before it.
				std::replace(m_collections.begin(), m_collections.end(), collection, static_cast<AnatomicalStructureCollection*>(nullptr));
			});
}

CombineASCSetAlgorithm::~CombineASCSetAlgorithm() = default;

void CombineASCSetAlgorithm::compute()
{
	// Dropped first, so that a run that ends early leaves nothing to take.
	m_output.reset();
	auto set = std::make_unique<ASCSet>(false);
	Progress::Task task(progress(), static_cast<int>(m_collections.size()), "Combining collections");
	for (const AnatomicalStructureCollection* collection : m_collections)
	{
		if (task.wasCanceled())
		{
			Log::error(kCombineASCSetAlgorithmCategory, "Combining the collections was cancelled");
			setStatus(Canceled);
			return;
		}
		// Counted before the null test, so skipped inputs still advance the progress.
		task.incrementStep();
		if (!collection)
			continue;
		std::unique_ptr<AnatomicalStructureCollection> copy = cloneCollection(*collection);
		if (!copy)
		{
			Log::error(kCombineASCSetAlgorithmCategory, "Could not copy the collection '" + collection->name() + "'");
			setStatus(Error);
			return;
		}
		set->add(std::move(copy));
	}
	if (set->size() == 0)
	{
		Log::error(kCombineASCSetAlgorithmCategory, "No collection to combine");
		setStatus(Error);
		return;
	}
	m_output = std::move(set);
	setStatus(Success);
}

OwningDataList CombineASCSetAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
