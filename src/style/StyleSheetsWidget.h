// The widget of the style-sheet inspector: the list of sheets above, and below it one property
// editor per rule of the sheet selected in the list, each in its own group box.
//
// Editors are reused across selections: only the difference in rule count is created or deleted,
// and the editors that stay are reloaded in place. An edit in a rule editor is written into the
// model's working copy and from there back through the algorithm. After the model reloaded, the
// editors are rebuilt for the selected sheet (or for the model's current row when the reload
// left no selection) and signalReloaded is emitted.
#pragma once

#include "host/core/Signal.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QItemSelection;
class QListView;

namespace Talvenor {

class PropertiesWidget;

}

namespace Talvenor::AnatomyPlugin::detail {

class StyleSheetListModel;

class StyleSheetsWidget
	: public QWidget
	, public SignalReceiver
{
	Q_OBJECT

public:
	StyleSheetsWidget(StyleSheetListModel* model, QWidget* parent = nullptr);
	~StyleSheetsWidget() override;

	QListView* listView() const { return m_listView; }
	// One editor per rule of the sheet shown, in rule order; each belongs to its group box.
	const QList<PropertiesWidget*>& ruleEditors() const { return m_ruleEditors; }

	// Emitted after the editors were rebuilt following a reload of the model.
	Signal<> signalReloaded;

private:
	void showRules(const QItemSelection& selected);
	void writeBack(PropertiesWidget* editor);
	void reannounce();
	PropertiesWidget* appendEditor();

	QPointer<StyleSheetListModel> m_model;
	QListView* m_listView = nullptr;
	QWidget* m_container = nullptr;
	QList<PropertiesWidget*> m_ruleEditors;
};

}
