/*
 * Puts the step list and its insertion controls together and keeps the boxes matched to the
 * sequence. An insertion from the buttons touches one row: insertAt changes the model, makes room
 * in the delegate's editors and opens the new box. A change signalled by the registration goes
 * through rebuild, which discards all the boxes and opens new ones.
 */
#include "registration/ui/RegistrationSequenceWidget.h"

#include "registration/ui/RegistrationSequenceItemDelegate.h"
#include "registration/ui/RegistrationSequenceModel.h"

#include "registration/ASCRegistration.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace Talvenor::detail {

RegistrationSequenceWidget::RegistrationSequenceWidget(ASCRegistration& registration, QWidget* parent)
	: QWidget(parent)
	, registration(registration)
	, m_view(new QListView)
{
	m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
	model = new RegistrationSequenceModel(registration, this);
	// The list has to be the delegate's parent: createEditor casts that parent to a QListView and
	// makes no box if the cast fails.
	delegate = new RegistrationSequenceItemDelegate(*model, registration, m_view);
	registration.signalRegistrationSequenceChanged.connect(this, [this] { rebuild(); });

	auto* layout = new QVBoxLayout(this);
	layout->setContentsMargins(0, 0, 0, 0);

	auto* group = new QGroupBox("Registration sequence", this);
	auto* groupLayout = new QVBoxLayout(group);
	groupLayout->setContentsMargins(0, 5, 0, 0);
	group->setStyleSheet("QGroupBox { border: 1px solid gray; border-radius: 3px; margin-top: 1.0em; padding: 0px } "
						 "QGroupBox::title { subcontrol-origin: margin; left: 1px; padding: 0 0px; }");

	m_identifiers = new QComboBox;
	// The entries show the bare identifiers because insertAt reads the current text back as the
	// identifier to insert.
	for (const std::string& identifier : registration.methodFactory.identifiers())
		m_identifiers->addItem(QIcon(), QString::fromUtf8(identifier.c_str()));

	auto* before = new QPushButton("Insert before");
	auto* after = new QPushButton("Insert after");
	auto* row = new QWidget;
	auto* rowLayout = new QHBoxLayout(row);
	rowLayout->addWidget(m_identifiers);
	rowLayout->addWidget(after);
	rowLayout->addWidget(before);
	groupLayout->addWidget(row);
	connect(before, &QPushButton::clicked, this, [this] { insertBesideSelection(0); });
	connect(after, &QPushButton::clicked, this, [this] { insertBesideSelection(1); });
	layout->addWidget(group);

	m_view->setSelectionMode(QAbstractItemView::SingleSelection);
	// Model and delegate are set before openEditors runs: setModel gives the view the selection
	// model that each new box connects to.
	m_view->setModel(model);
	m_view->setItemDelegate(delegate);
	groupLayout->addWidget(m_view);
	m_view->update();

	openEditors();
	selectLastRowLater();
}

RegistrationSequenceWidget::~RegistrationSequenceWidget() = default;

void RegistrationSequenceWidget::openEditors()
{
	for (int r = 0; r < model->rowCount(); ++r)
		m_view->openPersistentEditor(model->index(r, 0));
}

void RegistrationSequenceWidget::selectLastRowLater()
{
	// The view may be gone by the time the timer fires. An empty sequence gives row -1, an invalid
	// index, so nothing is selected.
	const QPointer<QListView> view(m_view);
	QTimer::singleShot(0, this, [view] {
		if (!view || !view->model() || !view->selectionModel())
			return;
		const int n = view->model()->rowCount();
		view->selectionModel()->select(view->model()->index(n - 1, 0), QItemSelectionModel::ClearAndSelect);
	});
}

bool RegistrationSequenceWidget::insertAt(int row)
{
	const std::string identifier = m_identifiers->currentText().toStdString();
	// The row count, not the result of insertRow, tells whether a row was added.
	const int before = model->rowCount();
	const bool ok = model->insertRow(identifier, row);
	// A refused identifier still leaves the registration's failing placeholder in the row; it
	// gets its box like any step, so that it can be seen and closed.
	if (model->rowCount() == before)
		return false;
	// The empty entry must be there before the editor is opened. With boxes A, B and an insertion
	// at row 1 the vector becomes A, empty, B; without it createEditor would find B at row 1 and
	// refill it for the new step. The minimum keeps the position inside a vector shorter than the
	// row.
	delegate->editors.insert(delegate->editors.begin() + std::min<std::ptrdiff_t>(row, static_cast<std::ptrdiff_t>(delegate->editors.size())), nullptr);
	m_view->openPersistentEditor(model->index(row, 0));
	m_view->doItemsLayout();
	return ok;
}

// A new step goes before (offset 0) or after (offset 1) the selected one, and into an empty
// sequence as its first; nothing happens without a selection. A step inserted after the
// selection, or into an empty sequence, becomes the selection.
void RegistrationSequenceWidget::insertBesideSelection(int offset)
{
	int row = 0;
	bool selectInserted = true;
	if (model->rowCount() != 0)
	{
		const QModelIndexList selected = m_view->selectionModel()->selectedIndexes();
		if (selected.isEmpty())
			return;
		// With row 2 selected, inserting before uses row 2 and pushes the selected step to row 3;
		// inserting after uses row 3.
		row = selected.first().row() + offset;
		selectInserted = offset != 0;
	}
	// A placeholder left by a refused identifier is not selected, as insertAt returns false for
	// it.
	if (insertAt(row) && selectInserted)
		m_view->selectionModel()->select(model->index(row, 0), QItemSelectionModel::ClearAndSelect);
}

void RegistrationSequenceWidget::rebuild()
{
	// Cleared first, so that openEditors finds no old box to refill. The editors are opened only
	// after refresh, because the model reset closes those that are open.
	delegate->editors.clear();
	model->refresh();
	openEditors();
	m_view->doItemsLayout();
	selectLastRowLater();
}

}
