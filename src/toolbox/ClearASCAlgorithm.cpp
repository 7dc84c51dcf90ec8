#include "toolbox/ClearASCAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"

namespace Talvenor {

ClearASCAlgorithm::ClearASCAlgorithm(AnatomicalStructureCollection& collection)
	: m_collection(&collection)
{
	collection.signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_collection = nullptr; });
}

ClearASCAlgorithm::~ClearASCAlgorithm() = default;

bool ClearASCAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1)
		return false;
	auto* collection = dynamic_cast<AnatomicalStructureCollection*>(data[0]);
	if (!collection)
		return false;
	if (out)
		*out = new ClearASCAlgorithm(*collection);
	return true;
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
