/*
 * Moves a key between a table cell and the tree-backed combo box: the cell's text goes in on
 * opening, and the tree's current item comes out on commit.
 */
#include "collection_editor/KeyItemDelegate.h"

#include "collection_editor/KeyComboBox.h"
#include "collection_editor/KeyTreeView.h"

#include <QLineEdit>

namespace Talvenor::internal {

KeyItemDelegate::KeyItemDelegate(QObject* parent)
	: QStyledItemDelegate(parent)
{
}

KeyItemDelegate::~KeyItemDelegate() = default;

QWidget* KeyItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
	auto* editor = new KeyComboBox(parent);
	// Opens the top-level item, so that the first level of keys shows at once.
	editor->treeView()->expandToDepth(0);
	return editor;
}

void KeyItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
	auto* box = qobject_cast<KeyComboBox*>(editor);
	if (!box)
		return;
	const QString text = index.data(Qt::EditRole).toString();
	// The search covers only the model's top-level rows, not their children. A key such as
	// "Talvenor.Spine" is therefore not found and goes into the line edit as text.
	const int position = box->findData(text, Qt::DisplayRole, Qt::MatchCaseSensitive);
	if (position >= 0)
		box->setCurrentIndex(position);
	else if (box->lineEdit())
		box->lineEdit()->setText(text);
}

void KeyItemDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
	auto* box = qobject_cast<KeyComboBox*>(editor);
	if (!box || !model)
		return;
	// The edit role gives the whole dotted key, where the display role would give only its last
	// segment.
	const QVariant value = box->treeView()->currentIndex().data(Qt::EditRole);
	model->setData(index, value, Qt::EditRole);
}

}
