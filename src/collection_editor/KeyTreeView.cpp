#include "collection_editor/KeyTreeView.h"

#include <QItemSelectionModel>
#include <QMouseEvent>

namespace Talvenor::internal {

KeyTreeView::KeyTreeView(QWidget* parent)
	: QTreeView(parent)
{
}

void KeyTreeView::mousePressEvent(QMouseEvent* event)
{
	const QModelIndex index = indexAt(event->localPos().toPoint());
	if (!index.isValid() || !model())
	{
		QTreeView::mousePressEvent(event);
		return;
	}
	if (!model()->hasChildren(index))
	{
		// The combo box commits the view's current index; without this a leaf pressed before the
		// mouse moved over it would not be what is committed.
		if (selectionModel())
			selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
		emit leafItemClicked(index);
	}
	else
		setExpanded(index, !isExpanded(index));
	event->accept();
}

}
