// The collection editor panel's controller.
//
// AdditionalFeatures is the panel's extension point: a process-wide registry of structure menu
// entries. The panel's structure menu starts with its own "Remove" and then calls every entry in
// registration order. The library's four entries ("Copy to clipboard", "Mask structure",
// "Inspect properties", "Set identifier") are appended when the first structure menu of the
// process opens, so entries registered before that come first and later ones after them.
#pragma once

#include "collection_editor/StructureMenuEntry.h"

#include <memory>
#include <vector>

namespace Talvenor {

namespace internal {
class ASPropertiesBox;
}

class ASCAlgorithmController
{
public:
	class AdditionalFeatures
	{
	public:
		static AdditionalFeatures& instance();

		// Appends a copy of the entry; nothing is refused or ever removed. An empty entry is
		// skipped when a menu is built.
		void addMenuEntry(const StructureMenuEntry& entry);
		const std::vector<StructureMenuEntry>& menuEntries() const { return m_entries; }

		// The first call appends the built-in entries; later calls do nothing.
		void populateMenuEntries();
		// What a structure menu opening does after its own "Remove": populateMenuEntries, then
		// every entry in order with these arguments.
		void appendEntries(QMenu* menu, AnatomicalStructure& structure, AnatomicalStructureCollection& collection,
						   MainWindowBase* mainWindow);

		// The structure inspector shared by every menu; null before the built-ins are added and
		// after the application object went (its widgets cannot outlive it).
		internal::ASPropertiesBox* propertiesBox() const { return m_propertiesBox.get(); }

	private:
		AdditionalFeatures();
		~AdditionalFeatures();
		static void releasePropertiesBox();

		std::vector<StructureMenuEntry> m_entries;
		bool m_builtInsAdded = false;
		std::unique_ptr<internal::ASPropertiesBox> m_propertiesBox;
	};
};

}
