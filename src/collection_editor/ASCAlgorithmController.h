// The collection editor panel: "Global data" (the collection's own stores and its frame),
// "Structures" (the structure table with its context menu) and the focus box (the stores and
// frame of the focused structure). It follows the collection's focus, its structures added and
// removed and its frame; without a valid focus the focus tables show nothing.
//
// AdditionalFeatures is the panel's extension point: a process-wide registry of structure menu
// entries. The structure menu starts with the panel's own "Remove" and then calls every entry in
// registration order. The library's four entries ("Copy to clipboard", "Mask structure",
// "Inspect properties", "Set identifier") are appended when the first structure menu of the
// process opens, so entries registered before that come first and later ones after them.
#pragma once

#include "collection_editor/StructureMenuEntry.h"

#include "host/gui/GuiAlgorithmController.h"

#include <QAbstractItemModel>
#include <QWidget>

#include <memory>
#include <vector>

class QGroupBox;
class QTabWidget;
class QTableView;

namespace Talvenor {

class ASCAlgorithm;
class AnatomicalStructureCollection;
class DisplayWidgetMulti;
class TransformationMatrixWidget;

namespace internal {
class ASCTableModel;
class ASPropertiesBox;
struct TableModelGroup;
}

class ASCAlgorithmController
	: public GuiAlgorithmController
	, public QWidget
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

	// A panel widget without parent; the panel is built by init().
	explicit ASCAlgorithmController(ASCAlgorithm* algorithm);
	~ASCAlgorithmController() override;

	void init() override;

	// The parts of the panel, for the host's tests of it.
	QGroupBox* globalBox() const { return m_globalBox; }
	QGroupBox* structuresBox() const { return m_structuresBox; }
	QGroupBox* focusBox() const { return m_focusBox; }
	QTabWidget* globalTabs() const { return m_globalTabs; }
	QTabWidget* focusTabs() const { return m_focusTabs; }
	QTableView* structureTable() const { return m_structureTable; }
	internal::ASCTableModel* structureModel() const { return m_structureModel.get(); }
	TransformationMatrixWidget* globalOrientation() const { return m_globalOrientation; }
	TransformationMatrixWidget* focusOrientation() const { return m_focusOrientation; }
	const internal::TableModelGroup& focusTables() const { return *m_focusTables; }
	const internal::TableModelGroup& globalTables() const { return *m_globalTables; }

private:
	AnatomicalStructureCollection* collection() const;
	DisplayWidgetMulti* displayWidget() const;
	void repaint() const;
	QTabWidget* buildTabs(internal::TableModelGroup& group, TransformationMatrixWidget* orientation);
	void bindFocus();
	void updateFocusTitle();
	void selectFocusRow();
	void onRowsSelected(const QModelIndexList& selected);
	void openStructureMenu(const QPoint& position);
	void removeStructures(const std::vector<int>& rows);

	ASCAlgorithm* m_algorithm;
	std::unique_ptr<internal::TableModelGroup> m_globalTables;
	std::unique_ptr<internal::TableModelGroup> m_focusTables;
	std::unique_ptr<internal::ASCTableModel> m_structureModel;

	QGroupBox* m_globalBox = nullptr;
	QGroupBox* m_structuresBox = nullptr;
	QGroupBox* m_focusBox = nullptr;
	QTabWidget* m_globalTabs = nullptr;
	QTabWidget* m_focusTabs = nullptr;
	QTableView* m_structureTable = nullptr;
	TransformationMatrixWidget* m_globalOrientation = nullptr;
	TransformationMatrixWidget* m_focusOrientation = nullptr;
	bool m_removing = false;
};

}
