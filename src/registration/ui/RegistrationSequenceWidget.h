// Editor of a registration's step sequence: one collapsed box per step in a list, a combo box of
// the registration's step identifiers and buttons that insert the chosen step before or after the
// selected one. A change of the sequence made elsewhere (the registration's sequence-changed
// signal) rebuilds every box. After a rebuild the last step is selected on the next turn of the
// event loop.
#pragma once

#include "host/core/Signal.h"

#include <QWidget>

class QComboBox;
class QListView;

namespace Talvenor {
class ASCRegistration;
}

namespace Talvenor::detail {

class RegistrationSequenceItemDelegate;
class RegistrationSequenceModel;

class RegistrationSequenceWidget
	: public QWidget
	, public SignalReceiver
{
	Q_OBJECT

public:
	RegistrationSequenceWidget(ASCRegistration& registration, QWidget* parent);
	~RegistrationSequenceWidget() override;

	RegistrationSequenceModel* sequenceModel() const { return model; }
	RegistrationSequenceItemDelegate* itemDelegate() const { return delegate; }
	QListView* listView() const { return m_view; }
	QComboBox* identifierBox() const { return m_identifiers; }

private:
	bool insertAt(int row);
	void insertBesideSelection(int offset);
	void rebuild();
	void openEditors();
	void selectLastRowLater();

	ASCRegistration& registration;
	RegistrationSequenceModel* model;
	RegistrationSequenceItemDelegate* delegate;
	QListView* m_view;
	QComboBox* m_identifiers = nullptr;
};

}
