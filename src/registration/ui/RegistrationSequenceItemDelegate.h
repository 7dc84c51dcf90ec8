// Builds the box of one registration step: a collapsible box titled with the step's name that
// holds a property editor of the step's parameters and a close action in its header. Edits go to
// the step at once. The behaviour-flags step edits its per-structure parameters with a choice
// widget over the structures of the moving collection.
//
// editors[r] is the box of row r while it exists; entries stay aligned with the rows (an inserted
// row gets an empty entry before its box is built, a released box loses its entry). Asked again
// for a row whose box exists, createEditor fills that box anew and returns it.
#pragma once

#include "host/core/Signal.h"

#include <QPointer>
#include <QStyledItemDelegate>

#include <vector>

namespace Talvenor {
class ASCRegistration;
class ExpandableGroupBox;
class PropertiesWidget;
}

namespace Talvenor::detail {

class PropertiesWidgetHolder;
class RegistrationSequenceModel;

class RegistrationSequenceItemDelegate
	: public QStyledItemDelegate
	, public SignalReceiver
{
	Q_OBJECT

public:
	RegistrationSequenceItemDelegate(RegistrationSequenceModel& model, ASCRegistration& registration, QObject* parent);
	~RegistrationSequenceItemDelegate() override;

	void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
	QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
	QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
	void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
	void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

	// The row whose box this is, or -1.
	int rowOf(const QWidget* box) const;

	mutable std::vector<QPointer<QWidget>> editors;

private:
	// A new, empty box for the row, with its header, close action and connections; its entry in
	// editors is set.
	ExpandableGroupBox* buildBox(QWidget* parent, const QModelIndex& index, PropertiesWidgetHolder*& holder,
								 PropertiesWidget*& properties) const;

	ASCRegistration& registration;
	RegistrationSequenceModel& model;
};

}
