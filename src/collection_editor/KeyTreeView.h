// Popup of the key picker: a tree in which a press on an inner node expands or collapses it and a
// press on a leaf announces the leaf (leafItemClicked), which also becomes the current index so
// that the editor commits the leaf last pressed.
#pragma once

#include <QTreeView>

namespace Talvenor::internal {

class KeyTreeView : public QTreeView
{
	Q_OBJECT

public:
	explicit KeyTreeView(QWidget* parent);

signals:
	void leafItemClicked(QModelIndex index);

protected:
	void mousePressEvent(QMouseEvent* event) override;
};

}
