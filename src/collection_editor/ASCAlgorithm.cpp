/*
 * Holds a plain pointer to the collection and switches its child items on for the algorithm's
 * lifetime; the deletion signal clears the pointer, which the destructor tests before switching
 * them off.
 */
#include "collection_editor/ASCAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/DataList.h"

namespace Talvenor {

ASCAlgorithm::ASCAlgorithm(AnatomicalStructureCollection& collection)
	: m_collection(&collection)
{
	collection.setEnableChildren(true);
	collection.signalAboutToBeDeleted.connect(this, [this]() { m_collection = nullptr; });
}

ASCAlgorithm::~ASCAlgorithm()
{
	if (m_collection)
		m_collection->setEnableChildren(false);
}

bool ASCAlgorithm::createCompatible(DataList data, Algorithm** out)
{
	const std::vector<AnatomicalStructureCollection*> collections = data.getAll<AnatomicalStructureCollection>();
	if (collections.size() != 1)
		return false;
	// With a null `out` the call only answers whether the data fits.
	if (out)
		*out = new ASCAlgorithm(*collections.front());
	return true;
}

void ASCAlgorithm::compute()
{
}

}
