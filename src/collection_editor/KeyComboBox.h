// Editor of the key picker: an editable combo box whose popup is the key tree. The popup stays
// open while the mouse is over it, so inner nodes can be expanded and collapsed, and closes when a
// leaf is pressed.
#pragma once

#include <QComboBox>

namespace Talvenor::internal {

class KeyModel;
class KeyTreeView;

class KeyComboBox : public QComboBox
{
	Q_OBJECT

public:
	explicit KeyComboBox(QWidget* parent);
	~KeyComboBox() override;

	void hidePopup() override;

	KeyTreeView* treeView() const { return m_view; }
	KeyModel* keyModel() const { return m_model; }

public slots:
	void onLeafItemClicked(QModelIndex index);

private:
	KeyModel* m_model;
	KeyTreeView* m_view;
};

}
