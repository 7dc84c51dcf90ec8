/*
 * Empties the collection it was given in place, so the run's effect is the changed input and
 * takeOutput() has nothing to hand over.
 */
#include "toolbox/ClearASCAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/SingleInput.h"

namespace Talvenor {

ClearASCAlgorithm::ClearASCAlgorithm(AnatomicalStructureCollection& collection)
	: m_collection(&collection)
{
	// Deletion of the collection nulls the pointer that compute() tests, so a late run reports an
	// error instead of touching freed memory.
	collection.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_collection = nullptr; });
}

ClearASCAlgorithm::~ClearASCAlgorithm() = default;

bool ClearASCAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	return createFromSingleInput<AnatomicalStructureCollection>(data, out, [](auto& input) { return new ClearASCAlgorithm(input); });
}

void ClearASCAlgorithm::compute()
{
	if (!m_collection)
	{
		Log::error("", "The collection to clear was deleted");
		setStatus(Error);
		return;
	}
	m_collection->clear();
}

}
