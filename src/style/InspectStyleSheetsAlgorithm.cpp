#include "style/InspectStyleSheetsAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"

namespace Talvenor::AnatomyPlugin {

bool InspectStyleSheetsAlgorithm::createCompatible(DataList data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* collection = dynamic_cast<AnatomicalStructureCollection*>(data[0]);
	if (!collection)
		return false;
	if (algorithm)
		*algorithm = new InspectStyleSheetsAlgorithm(*collection);
	return true;
}

InspectStyleSheetsAlgorithm::InspectStyleSheetsAlgorithm(AnatomicalStructureCollection& collection)
	: m_collection(&collection)
{
	collection.signalDataDeleted.connect(static_cast<const SignalReceiver*>(this), [this](const Data*) { m_collection = nullptr; });
}

InspectStyleSheetsAlgorithm::~InspectStyleSheetsAlgorithm() = default;

ASCDisplayOptions* InspectStyleSheetsAlgorithm::displayOptions() const
{
	if (!m_collection)
		return nullptr;
	return &m_collection->components().getOrCreate<ASCDisplayOptions>();
}

void InspectStyleSheetsAlgorithm::configure(const Properties* properties)
{
	Algorithm::configure(properties);
	if (ASCDisplayOptions* options = displayOptions())
		options->configure(properties);
}

void InspectStyleSheetsAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Algorithm::configuration(properties);
	if (ASCDisplayOptions* options = displayOptions())
		options->configuration(properties);
	properties->clearParamsOnly();
}

void InspectStyleSheetsAlgorithm::compute()
{
}

}
