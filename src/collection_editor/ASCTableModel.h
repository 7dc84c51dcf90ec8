// Item model of the editor's structure table: one row per structure of a collection with its
// position, description, the entry counts of its eight stores and its "hidden" attribute.
//
// Nothing is cached: every request asks the collection. The model resets itself when a structure
// is added to or taken out of the collection, and answers nothing for rows the collection no
// longer has, so a view can never make it read past the last structure. A deleted collection
// leaves an empty model. Roles answered: display, tool tip ("Identifier: <identifier>") and the
// visibility role (356) in the Visibility column.
#pragma once

#include "host/core/Signal.h"

#include <QAbstractTableModel>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;

namespace internal {

class ASCTableModel
	: public QAbstractTableModel
	, public SignalReceiver
{
	Q_OBJECT

public:
	enum ColumnID
	{
		Number = 0,
		Name,
		Meshes,
		PointClouds,
		Keypoints,
		Splines,
		Images,
		Planes,
		Graphs,
		Deformations,
		Visibility,
		ColumnCount
	};

	ASCTableModel(AnatomicalStructureCollection& collection, QWidget* parent);
	~ASCTableModel() override;

	int rowCount(const QModelIndex& parent = QModelIndex()) const override;
	int columnCount(const QModelIndex& parent = QModelIndex()) const override;
	QVariant data(const QModelIndex& index, int role) const override;
	// Only the Visibility column with the edit role writes: it sets "hidden", then emits the
	// collection's signalChanged and its selection-changed signal. Every other edit is refused.
	bool setData(const QModelIndex& index, const QVariant& value, int role) override;
	QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
	Qt::ItemFlags flags(const QModelIndex& index) const override;

	void update();

	AnatomicalStructureCollection* collection() const { return m_collection; }

private:
	// The structure of the row, or null when the collection has no such row (any more).
	AnatomicalStructure* structure(int row) const;

	AnatomicalStructureCollection* m_collection;
};

}

}
