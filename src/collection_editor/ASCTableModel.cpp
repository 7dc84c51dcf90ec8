/*
 * Presents a collection as a table, one cell at a time. data() finds the row's structure through
 * structure() and turns the column into text or the hidden flag; setData() writes that flag back
 * and tells the collection. Structures added or removed lead to update(), which makes views ask
 * for everything again. The only state is m_collection: once it is null the table keeps its
 * columns but has no rows.
 */
#include "collection_editor/ASCTableModel.h"

#include "collection_editor/HiddenAttribute.h"
#include "collection_editor/IsNoneOf.h"
#include "collections/AnatomicalStructureCollection.h"

#include <QWidget>

namespace Talvenor::internal {

namespace {

QVariant countText(std::size_t count)
{
	// An empty store gives an empty cell instead of a zero: 0 becomes "", 3 becomes "3".
	return count == 0 ? QVariant(QString("")) : QVariant(QString::number(count));
}

}

ASCTableModel::ASCTableModel(AnatomicalStructureCollection& collection, QWidget* parent)
	: QAbstractTableModel(parent)
	, m_collection(&collection)
{
	collection.signalAnatomicalStructureAdded.connect(this, [this](AnatomicalStructure*) { update(); });
	collection.signalAnatomicalStructureRemoved.connect(this, [this](AnatomicalStructure*) { update(); });
	// Emitted once the collection's own parts are gone: from here on the model must not ask it.
	collection.signalAboutToBeDeleted.connect(this, [this]() {
		beginResetModel();
		// Cleared between the begin and the end of the reset, so attached views learn that the
		// rows are gone.
		m_collection = nullptr;
		disconnectAllSignals();
		endResetModel();
	});
}

ASCTableModel::~ASCTableModel() = default;

int ASCTableModel::rowCount(const QModelIndex& parent) const
{
	// A valid parent is a cell, and the cells of a flat table have no children.
	if (parent.isValid() || !m_collection)
		return 0;
	return m_collection->numAnatomicalStructures();
}

int ASCTableModel::columnCount(const QModelIndex& parent) const
{
	return parent.isValid() ? 0 : ColumnCount;
}

AnatomicalStructure* ASCTableModel::structure(int row) const
{
	if (!m_collection || row < 0 || row >= m_collection->numAnatomicalStructures())
		return nullptr;
	return m_collection->anatomicalStructure(row);
}

QVariant ASCTableModel::data(const QModelIndex& index, int role) const
{
	// An index of another model is refused, since its row would pick an unrelated structure here.
	if (isNoneOf(role, answeredRoles()) || !index.isValid() || index.model() != this)
		return {};
	AnatomicalStructure* s = structure(index.row());
	if (!s)
		return {};

	// Answered before the column is looked at, so the whole row shares one tool tip.
	if (role == Qt::ToolTipRole)
		return QString("Identifier: ") + QString::fromStdString(s->identifier());

	if (role == VisibilityRole)
		return index.column() == Visibility ? QVariant(readHidden(s->attributes())) : QVariant();

	switch (index.column())
	{
	// Rows count from 0 in the model and from 1 on screen: row 0 shows "1".
	case Number: return QString::number(index.row() + 1);
	case Name: return QString::fromStdString(s->describe());
	case Meshes: return countText(s->meshes().size());
	case PointClouds: return countText(s->pointClouds().size());
	case Keypoints: return countText(s->keypoints().size());
	case Splines: return countText(s->splines().size());
	case Images: return countText(s->images().size());
	case Planes: return countText(s->planes().size());
	case Graphs: return countText(s->graphs().size());
	case Deformations: return countText(s->deformations().size());
	case Visibility: return readHidden(s->attributes());
	default: return {};
	}
}

bool ASCTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
	if (!index.isValid() || index.model() != this || index.column() != Visibility || role != Qt::EditRole)
		return false;
	AnatomicalStructure* s = structure(index.row());
	if (!s)
		return false;
	s->attributes().setParam("hidden", value.toBool());
	// m_collection needs no test of its own here: structure() returns null without it.
	m_collection->signalChanged.emitSignal();
	m_collection->signalSelectionChanged.emitSignal();
	return true;
}

QVariant ASCTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
	if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
		return {};
	// The texts are picked by section number, so their order has to match ColumnID, and a new
	// column needs its text at the same position.
	static const char* const texts[ColumnCount] = {"#", "Name", "Meshes", "Point clouds", "Keypoints", "Splines",
												   "Images", "Planes", "Graphs", "Deformations", "Visibility"};
	if (section < 0 || section >= ColumnCount)
		return QString("");
	return QString(texts[section]);
}

Qt::ItemFlags ASCTableModel::flags(const QModelIndex& index) const
{
	// The base flags lack ItemIsEditable, so a view's edit triggers open no editor; setData does
	// not look at the flags.
	return QAbstractTableModel::flags(index);
}

void ASCTableModel::update()
{
	// There is no stored data to replace between the two calls; the pair alone makes views drop
	// their indexes and selection.
	beginResetModel();
	endResetModel();
}

}
