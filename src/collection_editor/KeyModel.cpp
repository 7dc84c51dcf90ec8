/*
 * Turns the registered keys into a tree of items once and serves it to views. Each index carries a
 * raw pointer to its item, and the item tree owned by the model gives parents, rows and children.
 * A root item that views never see sits above the single visible top-level item.
 */
#include "collection_editor/KeyModel.h"

#include "collections/KeyRegistry.h"
#include "collections/KeyTree.h"

#include <deque>

namespace Talvenor::internal {

KeyModel::KeyModel(const QString& rootText, QObject* parent)
	: QAbstractItemModel(parent)
	, m_root(std::make_unique<TreeItem>(rootText, nullptr))
{
	setupModelData(m_root.get());
}

KeyModel::~KeyModel() = default;

void KeyModel::setupModelData(TreeItem* parent)
{
	if (!parent)
		return;
	KeyTree tree;
	tree.constructFromKeys(KeyRegistry::getRegistry());

	// The visible top-level item repeats the hidden root's text; it stays, without children, when
	// the key tree is empty.
	auto topLevel = std::make_unique<TreeItem>(parent->data(0), parent);
	TreeItem* top = topLevel.get();
	parent->appendChild(std::move(topLevel));
	if (!tree.root())
		return;

	// The two queues move in step: the front of `items` is the item made for the front of `nodes`,
	// so children are attached to the right parent.
	std::deque<KeyNode*> nodes{tree.root()};
	std::deque<TreeItem*> items{top};
	while (!nodes.empty())
	{
		KeyNode* node = nodes.front();
		TreeItem* front = items.front();
		nodes.pop_front();
		items.pop_front();
		for (KeyNode* child : tree.children(node))
		{
			if (!child)
				continue;
			auto created = std::make_unique<TreeItem>(QString::fromStdString(child->value()), front);
			nodes.push_back(child);
			// The raw pointer is queued before the move below empties `created`; the item itself
			// stays where it is.
			items.push_back(created.get());
			front->appendChild(std::move(created));
		}
	}
}

TreeItem* KeyModel::item(const QModelIndex& index) const
{
	// An invalid index stands for the hidden root, which lets index() and rowCount() treat the top
	// level like any other.
	if (!index.isValid() || index.model() != this)
		return m_root.get();
	return static_cast<TreeItem*>(index.internalPointer());
}

QModelIndex KeyModel::index(int row, int column, const QModelIndex& parent) const
{
	if (!hasIndex(row, column, parent))
		return {};
	TreeItem* child = item(parent)->child(row);
	return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex KeyModel::parent(const QModelIndex& index) const
{
	if (!index.isValid() || index.model() != this)
		return {};
	TreeItem* parentItem = item(index)->parentItem();
	// Top-level items report no parent, which keeps the hidden root out of the views.
	if (!parentItem || parentItem == m_root.get())
		return {};
	return createIndex(parentItem->row(), 0, parentItem);
}

int KeyModel::rowCount(const QModelIndex& parent) const
{
	// Only column 0 has children, as is usual for Qt tree models.
	if (parent.column() > 0)
		return 0;
	return item(parent)->childCount();
}

int KeyModel::columnCount(const QModelIndex&) const
{
	return 1;
}

QVariant KeyModel::data(const QModelIndex& index, int role) const
{
	if (!index.isValid() || index.model() != this || (role != Qt::DisplayRole && role != Qt::EditRole))
		return {};
	const QString text = item(index)->data(0).toString();
	if (role == Qt::EditRole)
		return text;
	// "Talvenor.Spine" shows as "Spine". Keeping empty parts means the list has at least one
	// element, so last() is valid even for an empty text.
	return text.split('.', Qt::KeepEmptyParts).last();
}

QVariant KeyModel::headerData(int, Qt::Orientation, int) const
{
	return {};
}

Qt::ItemFlags KeyModel::flags(const QModelIndex& index) const
{
	if (!index.isValid())
		return Qt::NoItemFlags;
	return QAbstractItemModel::flags(index);
}

}
