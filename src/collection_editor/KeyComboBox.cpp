/*
 * Wires an editable combo box to a key model and a tree popup, and decides which requests to close
 * that popup go through. A leaf press reaches the combo box through the view's signal.
 */
#include "collection_editor/KeyComboBox.h"

#include "collection_editor/KeyModel.h"
#include "collection_editor/KeyTreeView.h"

#include <QHeaderView>

namespace Talvenor::internal {

KeyComboBox::KeyComboBox(QWidget* parent)
	: QComboBox(parent)
	// Owned by the combo box so that it outlives the popup view, which is deleted with it.
	, m_model(new KeyModel("Talvenor", this))
	, m_view(new KeyTreeView(this))
{
	setEditable(true);
	setModel(m_model);
	setSizeAdjustPolicy(QComboBox::AdjustToContents);
	m_view->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
	m_view->setItemsExpandable(true);
	m_view->setMinimumWidth(250);
	m_view->setMinimumHeight(400);
	m_view->header()->hide();
	setView(m_view);
	connect(m_view, &KeyTreeView::leafItemClicked, this, &KeyComboBox::onLeafItemClicked);
}

KeyComboBox::~KeyComboBox() = default;

void KeyComboBox::hidePopup()
{
	// Requests to close are ignored while the mouse is over the tree, so a press that expands a
	// node keeps the popup open.
	if (m_view->testAttribute(Qt::WA_UnderMouse))
		return;
	QComboBox::hidePopup();
}

void KeyComboBox::onLeafItemClicked(QModelIndex)
{
	// Calls the base class directly: the mouse is still over the tree at a leaf press, so the
	// override would refuse to close.
	QComboBox::hidePopup();
}

}
