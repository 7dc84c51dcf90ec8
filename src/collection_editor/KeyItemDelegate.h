// Delegate of the Key column of the store tables: edits a key with the key picker and hands the
// chosen key (the popup's current item) to the table, which renames the entry or refuses.
#pragma once

#include <QStyledItemDelegate>

namespace Talvenor::internal {

class KeyItemDelegate : public QStyledItemDelegate
{
	Q_OBJECT

public:
	explicit KeyItemDelegate(QObject* parent);
	~KeyItemDelegate() override;

	QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
	void setEditorData(QWidget* editor, const QModelIndex& index) const override;
	void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

}
