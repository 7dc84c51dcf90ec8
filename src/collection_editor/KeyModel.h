// Item model of the key picker: every registered anatomical key and each of its dotted prefixes
// as a tree, one level per segment, under a top-level item holding the root text.
//
// Items hold the whole prefix ("Talvenor.Spine") as their edit value and show its last segment
// ("Spine"). The registry is read once, at construction; repeated keys are listed once.
#pragma once

#include "collection_editor/TreeItem.h"

#include "host/core/Utils.h"

#include <QAbstractItemModel>

#include <memory>

namespace Talvenor::internal {

class KeyModel
	: public QAbstractItemModel
	, public Utils::NotCopyable
{
	Q_OBJECT

public:
	KeyModel(const QString& rootText, QObject* parent);
	~KeyModel() override;

	QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
	QModelIndex parent(const QModelIndex& index) const override;
	int rowCount(const QModelIndex& parent = QModelIndex()) const override;
	int columnCount(const QModelIndex& parent = QModelIndex()) const override;
	QVariant data(const QModelIndex& index, int role) const override;
	QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
	Qt::ItemFlags flags(const QModelIndex& index) const override;

	// Builds the tree of the registered keys under `parent`, breadth first.
	void setupModelData(TreeItem* parent);

private:
	TreeItem* item(const QModelIndex& index) const;

	std::unique_ptr<TreeItem> m_root;
};

}
