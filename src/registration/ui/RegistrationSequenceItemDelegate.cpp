/*
 * Shows each registration step as a live widget instead of painting it. The view asks createEditor
 * for a row's box; that builds one through buildBox or takes the existing one, fills its property
 * editor from the step's configuration and connects edits back to the step. The editors vector is
 * the shared state: sizeHint reads it, buildBox writes it and destroyEditor shrinks it as rows go.
 * Rows shift while boxes live, so the callbacks keep no row number: they look the box up with
 * rowOf or hold a persistent index.
 */
#include "registration/ui/RegistrationSequenceItemDelegate.h"

#include "registration/ui/ListChoicesToSetsWidget.h"
#include "registration/ui/PropertiesWidgetHolder.h"
#include "registration/ui/RegistrationSequenceModel.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"
#include "registration/ASCRegistration.h"
#include "registration/ModifyBehavior.h"

#include "host/core/Properties.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/QtHelpers.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QVBoxLayout>
#include <QListView>
#include <QTimer>

#include <algorithm>
#include <set>

namespace Talvenor::detail {

namespace {

// The selected step's header is blue; the others keep the text colour of the palette, so that
// they read on the list's background whichever it is (white text vanished on a light one).
const char* const selectedHeader = "*[ExpandableGroupBoxButton=\"true\"]{ color: #00a1d4; }";
const char* const otherHeader = "*[ExpandableGroupBoxButton=\"true\"] { color: palette(window-text); }";

}

RegistrationSequenceItemDelegate::RegistrationSequenceItemDelegate(RegistrationSequenceModel& model, ASCRegistration& registration,
																   QObject* parent)
	: QStyledItemDelegate(parent)
	, registration(registration)
	, model(model)
{
}

RegistrationSequenceItemDelegate::~RegistrationSequenceItemDelegate() = default;

void RegistrationSequenceItemDelegate::paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const
{
	// Every row is covered by its box.
}

QSize RegistrationSequenceItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
	// The vector can be shorter than the model, and an entry can be empty before its box is built,
	// so both are checked. The height is the box's own hint, which is why expanding or collapsing
	// it has to emit sizeHintChanged.
	const int row = index.row();
	if (row >= 0 && row < static_cast<int>(editors.size()) && editors[row])
		return editors[row]->sizeHint();
	return {0, 0};
}

int RegistrationSequenceItemDelegate::rowOf(const QWidget* box) const
{
	// Without this check a null box would match the first empty entry and be reported as that row.
	if (!box)
		return -1;
	const auto it = std::find(editors.begin(), editors.end(), box);
	return it == editors.end() ? -1 : static_cast<int>(it - editors.begin());
}

void RegistrationSequenceItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
	// The box is searched first, because its place in the vector counts, not the index handed in.
	// If it isn't found, the index is used only when its entry is already empty, so another row's
	// live box is never dropped.
	int row = rowOf(editor);
	if (row < 0 && index.row() >= 0 && index.row() < static_cast<int>(editors.size()) && !editors[index.row()])
		row = index.row();
	// Erasing moves the later entries up with their rows: with boxes A, B, C, releasing B leaves
	// A, C, and C is now found at row 1.
	if (row >= 0)
		editors.erase(editors.begin() + row);
	QStyledItemDelegate::destroyEditor(editor, index);
}

void RegistrationSequenceItemDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const
{
	editor->setGeometry(option.rect);
}

// Relies on createEditor having checked the view and the row and grown the vector: the view is
// used without a null test and editors[row] is written directly. The holder is handed back
// unattached; createEditor puts it into the box once the properties are filled.
ExpandableGroupBox* RegistrationSequenceItemDelegate::buildBox(QWidget* parent, const QModelIndex& index, PropertiesWidgetHolder*& holder,
															   PropertiesWidget*& properties) const
{
	auto* view = qobject_cast<QListView*>(this->parent());
	const int row = index.row();
	auto* box = new ExpandableGroupBox(parent);
	box->setExpanded(false);
	properties = new PropertiesWidget(parent);
	holder = new PropertiesWidgetHolder(parent);
	auto* holderLayout = new QVBoxLayout(holder);
	holderLayout->addWidget(properties);
	// The holder watches the property editor's events, and its propertiesWidget pointer is how
	// createEditor finds the editor again when the row is refilled.
	properties->installEventFilter(holder);
	holder->propertiesWidget = properties;
	editors[row] = box;
	properties->setStyleSheet("padding-bottom: 0.5em;");

	// Qt declares createEditor const, but emitting sizeHintChanged and receiving connections need
	// a non-const delegate.
	auto* self = const_cast<RegistrationSequenceItemDelegate*>(this);
	// Follows its step when rows are inserted or removed above it and turns invalid when the step
	// goes; a plain index would go stale.
	const QPersistentModelIndex persistent(index);
	const QPointer<ExpandableGroupBox> guardedBox(box);
	// Toggling a box also selects its row, then makes the view ask for the new height. The
	// receiver is the delegate, which can outlive the box, hence the guarded pointer.
	connect(box, &ExpandableGroupBox::expansionChanged, self, [self, view, guardedBox, persistent] {
		const int at = self->rowOf(guardedBox);
		if (at >= 0)
			view->selectionModel()->select(self->model.index(at, 0), QItemSelectionModel::ClearAndSelect);
		if (persistent.isValid())
			emit self->sizeHintChanged(persistent);
	});
	// The property editor can change its height without the box being toggled, so the holder's
	// layout requests also lead to a new row height.
	holder->signalLayoutRequested.connect(self, [self, persistent] {
		if (persistent.isValid())
			emit self->sizeHintChanged(persistent);
	});

	auto* close = new QAction(QtHelpers::generateMultiSizeIcon("IconClose.png"), QString(), box);
	close->setObjectName("close");
	const QPointer<QListView> guardedView(view);
	connect(close, &QAction::triggered, self, [self, guardedView, guardedBox] {
		if (self->rowOf(guardedBox) < 0)
			return;
		// The box must not go inside its own signal; by the time the removal runs the box may have
		// moved or gone, so its row is looked up again then.
		const QPointer<RegistrationSequenceItemDelegate> guardedSelf(self);
		QTimer::singleShot(0, self, [guardedSelf, guardedView, guardedBox] {
			if (!guardedSelf || !guardedView || !guardedBox)
				return;
			// Removing the row makes the view release the box, and destroyEditor drops its entry.
			// A second close queued for the same box therefore gets -1 here and removes no other
			// step.
			const int at = guardedSelf->rowOf(guardedBox);
			if (at < 0 || !guardedSelf->model.removeRow(at))
				return;
			// If the removal left nothing selected, the last remaining row is chosen: with two
			// rows left that is row 1. With none left the index is invalid and nothing becomes
			// selected.
			if (!guardedView->selectionModel()->hasSelection())
			{
				const int n = guardedSelf->model.rowCount();
				guardedView->selectionModel()->select(guardedSelf->model.index(n - 1, 0), QItemSelectionModel::ClearAndSelect);
			}
			guardedView->doItemsLayout();
		});
	});

	// Each box colours its own header on every selection change. Only newly selected rows arrive
	// here, which is enough because the view allows a single selection: a box whose row is not
	// among them goes back to the plain header. The connection ends with the box.
	connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, box, [self, box](const QItemSelection& selected) {
		const int at = self->rowOf(box);
		const QModelIndexList indexes = selected.indexes();
		const bool isSelected = at >= 0 && std::any_of(indexes.begin(), indexes.end(), [at](const QModelIndex& i) { return i.row() == at; });
		box->setStyleSheet(isSelected ? selectedHeader : otherHeader);
	});
	box->addAction(close);
	return box;
}

QWidget* RegistrationSequenceItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
	auto* view = qobject_cast<QListView*>(this->parent());
	const int row = index.row();
	// The step is read from the sequence below, so a row beyond it gets no editor.
	if (!view || row < 0 || row >= static_cast<int>(registration.registrationSequence.size()))
		return nullptr;
	// Makes the entry for this row exist before it is read: row 2 with an empty vector gives three
	// empty entries.
	if (static_cast<int>(editors.size()) < row + 1)
		editors.resize(static_cast<std::size_t>(row) + 1);

	// A row that has its box already keeps it, with its connections, and is only filled again.
	auto* box = qobject_cast<ExpandableGroupBox*>(editors[static_cast<std::size_t>(row)].data());
	auto* holder = box ? dynamic_cast<PropertiesWidgetHolder*>(box->widget()) : nullptr;
	PropertiesWidget* properties = holder ? holder->propertiesWidget : nullptr;
	if (properties)
	{
		if (QLayout* layout = properties->layout())
			layout->setContentsMargins(0, 0, 0, 0);
		// Filled again below, with the edit connection made anew.
		QObject::disconnect(properties, &PropertiesWidget::parameterChanged, properties, nullptr);
	}
	else
		box = buildBox(parent, index, holder, properties);
	auto* self = const_cast<RegistrationSequenceItemDelegate*>(this);
	const QPointer<ExpandableGroupBox> guardedBox(box);

	ASCRegistrationMethod* method = registration.registrationSequence[static_cast<std::size_t>(row)].get();
	if (dynamic_cast<ASCRegistrationMethods::ModifyBehavior*>(method))
	{
		// Two parallel lists: entry i of the texts describes entry i of the identifiers. Both stay
		// empty without a moving collection.
		std::vector<std::string> identifiers, texts;
		std::set<std::string> seen;
		if (const AnatomicalStructureCollection* moving = registration.movingASC())
		{
			for (int i = 0; i < moving->numAnatomicalStructures(); ++i)
			{
				const AnatomicalStructure* structure = moving->anatomicalStructure(i);
				// The first structure with an identifier wins: L1, L2, L1 gives two choices, not
				// three.
				if (!structure || !seen.insert(structure->identifier()).second)
					continue;
				identifiers.push_back(structure->identifier());
				texts.push_back(structure->describe());
			}
		}
		for (const char* name : {"contribute", "frozen"})
		{
			auto* choices = new ListChoicesToSetsWidget({"selected", "not_selected"}, nullptr);
			choices->setElements(identifiers, texts);
			properties->setCustomWidget(name, choices);
		}
	}
	// Stays empty when the sequence holds a null step; the box then shows no properties and an
	// empty title.
	Properties props;
	if (method)
		method->configuration(&props);
	properties->setSplitCamelCase(true);
	properties->setProperties(props);
	// Connected only after setProperties, so nothing emitted while filling is written back to the
	// step. The step is looked up on each edit rather than captured, since it may have moved or
	// gone. An edit writes the editor's whole set of values, and the direct connection configures
	// the step before the signal returns.
	connect(properties, &PropertiesWidget::parameterChanged, properties, [self, guardedBox, properties](const std::string&) {
		const int at = self->rowOf(guardedBox);
		if (at < 0 || at >= static_cast<int>(self->registration.registrationSequence.size()))
			return;
		Properties current;
		properties->writeProperties(current);
		if (ASCRegistrationMethod* step = self->registration.registrationSequence[static_cast<std::size_t>(at)].get())
			step->configure(&current);
	}, Qt::DirectConnection);
	box->setTitle(method ? QString::fromUtf8(method->name().c_str()) : QString());
	box->setWidget(holder);
	return box;
}

}
