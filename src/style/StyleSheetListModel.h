// The list model of the style-sheet inspector: one row per style sheet of the inspected display
// options, showing the sheet's name and a check box bound to its "enabled" parameter.
//
// The model keeps a working copy of the inspector algorithm's configuration (one "StyleSheets"
// sub-block per sheet, row i being sub-block i) and edits it in place; every edit is written back
// whole through the algorithm. It reloads on every change of the sheet list except its own
// write-backs, resetting itself and then announcing signalReloaded.
//
// Like every list model it has rows only under the root: a valid parent has none.
#pragma once

#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <QAbstractListModel>

namespace Talvenor {

class ASCDisplayOptions;
class Configurable;

}

namespace Talvenor::AnatomyPlugin::detail {

class StyleSheetListModel
	: public QAbstractListModel
	, public SignalReceiver
{
	Q_OBJECT

public:
	// Reads the algorithm's configuration and, when the algorithm is the style-sheet inspector,
	// follows the sheet list of its display options.
	StyleSheetListModel(Configurable& algorithm, QObject* parent = nullptr);
	~StyleSheetListModel() override;

	int rowCount(const QModelIndex& parent = QModelIndex()) const override;
	// The sheet's "name" ("MISSING NAME" without one) for the display role; 2 (checked) or 0 for
	// the check-state role, checked only when "enabled" is present and true; nothing else.
	QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
	// Sets "enabled" of the row's sheet, true only for the value 2 (checked), and writes it back.
	// Only the check-state role of an existing row is accepted. Setting the value the sheet
	// already has changes and announces nothing.
	bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
	// Selectable, user-checkable and enabled for a row; nothing otherwise.
	Qt::ItemFlags flags(const QModelIndex& index) const override;

	// The sheet block of that row in the working copy; null outside 0..rowCount()-1.
	Properties* getEntry(int row);
	// Configures the algorithm with the working copy, without the algorithm announcing it and
	// without this model hearing of the change of the display options and of their sheet list;
	// every other receiver does.
	void syncChangesToAlgorithm();

	// The row of the sheet whose rules are shown; -1 until one was chosen.
	int currentRow() const { return m_currentRow; }
	void setCurrentRow(int row) { m_currentRow = row; }

	const Properties& workingCopy() const { return m_workingCopy; }

	// Emitted after every reload.
	Signal<> signalReloaded;

private:
	void reload();
	const Properties* sheetBlock(int row) const;
	ASCDisplayOptions* displayOptions() const;

	Configurable& m_algorithm;
	Properties m_workingCopy;
	int m_currentRow = -1;
};

}
