/*
 * Shows the sub-blocks of an algorithm's configuration as checkable list rows. Views read through
 * sheetBlock() and edits go through getEntry(), both indexing m_workingCopy by row. A check-box
 * edit changes the copy, tells the views and then hands the whole copy to the algorithm, while a
 * change of the sheet list from elsewhere arrives in reload(), which replaces the copy.
 */
#include "style/StyleSheetListModel.h"

#include "style/ASCDisplayOptions.h"
#include "style/InspectStyleSheetsAlgorithm.h"

#include <optional>

namespace Talvenor::AnatomyPlugin::detail {

StyleSheetListModel::StyleSheetListModel(Configurable& algorithm, QObject* parent)
	: QAbstractListModel(parent)
	, m_algorithm(algorithm)
{
	m_algorithm.configuration(&m_workingCopy);
	// Without display options there is no sheet list to follow, and the copy read above is then
	// never reloaded.
	if (ASCDisplayOptions* options = displayOptions())
		options->styleSheets.signalValueChanged.connect(this, &StyleSheetListModel::reload);
}

StyleSheetListModel::~StyleSheetListModel() = default;

ASCDisplayOptions* StyleSheetListModel::displayOptions() const
{
	auto* inspector = dynamic_cast<InspectStyleSheetsAlgorithm*>(&m_algorithm);
	return inspector ? inspector->displayOptions() : nullptr;
}

void StyleSheetListModel::reload()
{
	beginResetModel();
	// Starting from an empty block keeps entries of the previous sheet list from lingering as
	// rows.
	m_workingCopy = Properties();
	m_algorithm.configuration(&m_workingCopy);
	endResetModel();
	// Emitted after endResetModel(), so receivers find the new rows and views that have already
	// dropped their selection.
	signalReloaded.emitSignal();
}

int StyleSheetListModel::rowCount(const QModelIndex& parent) const
{
	if (parent.isValid())
		return 0;
	return static_cast<int>(m_workingCopy.numSubProperties());
}

const Properties* StyleSheetListModel::sheetBlock(int row) const
{
	if (row < 0 || row >= rowCount())
		return nullptr;
	return m_workingCopy.subProperties()[static_cast<std::size_t>(row)];
}

Properties* StyleSheetListModel::getEntry(int row)
{
	// With three sheets, rows 0 to 2 pass, while -1 and 3 give null instead of indexing outside
	// the vector.
	if (row < 0 || row >= rowCount())
		return nullptr;
	return m_workingCopy.subProperties()[static_cast<std::size_t>(row)];
}

QVariant StyleSheetListModel::data(const QModelIndex& index, int role) const
{
	if (!index.isValid() || index.model() != this)
		return {};
	const Properties* block = sheetBlock(index.row());
	if (!block)
		return {};
	if (role == Qt::DisplayRole)
	{
		std::string name;
		if (!block->param("name", name))
			return QStringLiteral("MISSING NAME");
		return QString::fromStdString(name);
	}
	if (role == Qt::CheckStateRole)
	{
		bool enabled = false;
		block->param("enabled", enabled);
		return enabled ? int(Qt::Checked) : int(Qt::Unchecked);
	}
	return {};
}

Qt::ItemFlags StyleSheetListModel::flags(const QModelIndex& index) const
{
	if (!index.isValid() || index.model() != this || !sheetBlock(index.row()))
		return Qt::NoItemFlags;
	return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
}

bool StyleSheetListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
	if (!index.isValid() || index.model() != this || role != Qt::CheckStateRole)
		return false;
	Properties* block = getEntry(index.row());
	if (!block)
		return false;
	// Qt::Checked is 2, so a partially checked 1 is stored as false, just like 0.
	block->setParam("enabled", value.toInt() == Qt::Checked);
	emit dataChanged(index, index, {Qt::CheckStateRole});
	syncChangesToAlgorithm();
	return true;
}

void StyleSheetListModel::syncChangesToAlgorithm()
{
	SignalBlocker algorithmQuiet(m_algorithm.signalParametersChanged);
	// Declared outside the if so that both blocks last until configure() has returned. Without the
	// one on the sheet list, a change announced by configure() would come back as reload() and
	// reset the views in the middle of an edit.
	std::optional<SignalBlocker> optionsQuiet;
	std::optional<SignalBlocker> sheetsQuiet;
	if (ASCDisplayOptions* options = displayOptions())
	{
		optionsQuiet.emplace(options->signalParametersChanged, *this);
		sheetsQuiet.emplace(options->styleSheets.signalValueChanged, *this);
	}
	m_algorithm.configure(&m_workingCopy);
}

}
