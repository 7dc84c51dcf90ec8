#include "collection_editor/ASCAlgorithmController.h"

#include "collection_editor/ASPropertiesBox.h"
#include "collection_editor/StructureMenuEntries.h"

#include <QCoreApplication>

namespace Talvenor {

ASCAlgorithmController::AdditionalFeatures::AdditionalFeatures() = default;
ASCAlgorithmController::AdditionalFeatures::~AdditionalFeatures() = default;

ASCAlgorithmController::AdditionalFeatures& ASCAlgorithmController::AdditionalFeatures::instance()
{
	static AdditionalFeatures registry;
	return registry;
}

void ASCAlgorithmController::AdditionalFeatures::addMenuEntry(const StructureMenuEntry& entry)
{
	m_entries.push_back(entry);
}

void ASCAlgorithmController::AdditionalFeatures::appendEntries(QMenu* menu, AnatomicalStructure& structure,
																 AnatomicalStructureCollection& collection, MainWindowBase* mainWindow)
{
	populateMenuEntries();
	// By index: an entry may register further entries while it runs.
	for (std::size_t i = 0; i < m_entries.size(); ++i)
		if (m_entries[i])
		{
			const StructureMenuEntry entry = m_entries[i];
			entry(menu, structure, collection, mainWindow);
		}
}

void ASCAlgorithmController::AdditionalFeatures::releasePropertiesBox()
{
	instance().m_propertiesBox.reset();
}

void ASCAlgorithmController::AdditionalFeatures::populateMenuEntries()
{
	if (m_builtInsAdded)
		return;
	m_entries.emplace_back(&internal::copyKey);
	m_entries.emplace_back(&internal::createMask);
	m_propertiesBox = std::make_unique<internal::ASPropertiesBox>();
	qAddPostRoutine(&AdditionalFeatures::releasePropertiesBox);
	m_entries.emplace_back([](QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
							  MainWindowBase* mainWindow) {
		if (internal::ASPropertiesBox* box = instance().propertiesBox())
			box->viewModifyAttributes(menu, structure, collection, mainWindow);
	});
	m_entries.emplace_back(&internal::setIdentifier);
	m_builtInsAdded = true;
}

}
