/*
 * Hands configuration blocks through to the display options of one collection. displayOptions()
 * looks these up on each call, so nothing but the collection pointer is kept, and a deleted
 * collection leaves only the calls to the base class.
 */
#include "style/InspectStyleSheetsAlgorithm.h"

#include "collections/AnatomicalStructureCollection.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/core/SingleInput.h"

namespace Talvenor::AnatomyPlugin {

bool InspectStyleSheetsAlgorithm::createCompatible(DataList data, Algorithm** algorithm)
{
	return createFromSingleInput<AnatomicalStructureCollection>(data, algorithm, [](auto& input) { return new InspectStyleSheetsAlgorithm(input); });
}

InspectStyleSheetsAlgorithm::InspectStyleSheetsAlgorithm(AnatomicalStructureCollection& collection)
	: m_collection(&collection)
{
	// Clearing the pointer is what makes displayOptions() return null from then on.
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
	// Has to come last, since it also removes plain parameters that the two calls above may have
	// written.
	properties->clearParamsOnly();
}

void InspectStyleSheetsAlgorithm::compute()
{
}

}
