// One node of a small item tree behind a Qt model: owns its children, knows its parent.
#pragma once

#include <QVariant>

#include <memory>
#include <vector>

namespace Talvenor::internal {

class TreeItem
{
public:
	TreeItem(QVariant data, TreeItem* parent);
	~TreeItem();
	TreeItem(const TreeItem&) = delete;
	TreeItem& operator=(const TreeItem&) = delete;

	void appendChild(std::unique_ptr<TreeItem>&& child);
	// Null outside 0..childCount()-1.
	TreeItem* child(int n) const;
	int childCount() const;
	int columnCount() const { return 1; }
	const QVariant& data(int column) const;
	// Position among the parent's children: 0 without parent, -1 when the parent does not hold it.
	int row() const;
	TreeItem* parentItem() const { return m_parent; }

private:
	std::vector<std::unique_ptr<TreeItem>> m_children;
	QVariant m_data;
	TreeItem* m_parent;
};

}
