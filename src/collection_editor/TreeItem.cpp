/*
 * Implements a tree node that owns its children and finds its row by searching its parent's list.
 */
#include "collection_editor/TreeItem.h"

namespace Talvenor::internal {

TreeItem::TreeItem(QVariant data, TreeItem* parent)
	: m_data(std::move(data))
	, m_parent(parent)
{
}

TreeItem::~TreeItem() = default;

void TreeItem::appendChild(std::unique_ptr<TreeItem>&& child)
{
	// A null child is dropped silently. The child's parent pointer is not touched here: it must
	// already have been given this node at construction, or row() will search the wrong list.
	if (child)
		m_children.push_back(std::move(child));
}

TreeItem* TreeItem::child(int n) const
{
	if (n < 0 || n >= childCount())
		return nullptr;
	return m_children[static_cast<std::size_t>(n)].get();
}

int TreeItem::childCount() const
{
	return static_cast<int>(m_children.size());
}

const QVariant& TreeItem::data(int) const
{
	// The column is ignored, as a node has a single value.
	return m_data;
}

int TreeItem::row() const
{
	if (!m_parent)
		return 0;
	// Linear search by address, so the cost grows with the number of siblings, but the row stays
	// right as the list grows.
	for (std::size_t i = 0; i < m_parent->m_children.size(); ++i)
		if (m_parent->m_children[i].get() == this)
			return static_cast<int>(i);
	return -1;
}

}
