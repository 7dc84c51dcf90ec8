// The editor of a registration's step sequence: its model, boxes, insertion, removal and rebuilds.

#include "registration/ui/ListChoicesToSetsWidget.h"
#include "registration/ui/RegistrationSequenceItemDelegate.h"
#include "registration/ui/RegistrationSequenceModel.h"
#include "registration/ui/RegistrationSequenceWidget.h"

#include "RegistrationUiTestSupport.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "plugin/RegistrationMethods.h"
#include "registration/ASCRegistration.h"
#include "icp_refinement/ICP.h"
#include "registration/ModifyBehavior.h"

#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using Talvenor::detail::ListChoicesToSetsWidget;
using Talvenor::detail::RegistrationSequenceModel;
using Talvenor::detail::RegistrationSequenceWidget;
using Strings = std::vector<std::string>;

namespace {

// Adds one default-built structure for each entry, in the order given. A repeated identifier is
// passed on again and not merged, which is how the moving collection below comes to ask for L2
// twice.
std::unique_ptr<GenericASC> collectionOf(const Strings& identifiers)
{
	auto collection = std::make_unique<GenericASC>();
	for (const std::string& identifier : identifiers)
		collection->addAnatomicalStructure(identifier, std::make_unique<GenericAnatomicalStructure>());
	return collection;
}

}

// Fixture that keeps the registration, the editor over it and a checker of the editor's model.
// Tests act through the widgets, let the event loop run, then compare the registration's own
// sequence with the rows, boxes and selection.
class SequenceEditor : public ::testing::Test
{
protected:
	// Runs once, before the first test of the suite. Qt needs its application object before a
	// widget is built, and the steps are created by identifier, so their methods have to be
	// registered before a sequence is set.
	static void SetUpTestSuite()
	{
		RegistrationUiTest::application();
		AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	}

	// An editor shown over a registration whose sequence is exactly these steps.
	void open(const Strings& steps)
	{
		registration = std::make_unique<ASCRegistration>(*fixed, *moving);
		registration->replaceRegistrationSequence(steps, false);
		editor = std::make_unique<RegistrationSequenceWidget>(*registration, nullptr);
		// The tester listens to the model's signals, so insertions and removals made later in the
		// test are checked for consistency too. In Fatal mode a violation aborts the program
		// instead of being logged.
		tester = std::make_unique<QAbstractItemModelTester>(editor->sequenceModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
		editor->resize(420, 640);
		editor->show();
		// Later checks of visibility, grabbed pictures and mouse clicks need a window that is
		// really on screen. A failed ASSERT returns from open() only; it does not end the test
		// that called it.
		ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
		QApplication::processEvents();
	}

	// Reads the steps from the registration and not from the model, so a comparison shows that an
	// edit reached the data and not just the view.
	Strings sequence() const
	{
		Strings identifiers;
		for (const auto& step : registration->registrationSequence)
			identifiers.push_back(step->identifier());
		return identifiers;
	}

	// Gives the widget the view has placed on the row, or null where the row is outside the model,
	// has no widget, or has one of another type.
	ExpandableGroupBox* box(int row) const
	{
		return qobject_cast<ExpandableGroupBox*>(editor->listView()->indexWidget(editor->sequenceModel()->index(row, 0)));
	}

	// Gives -1 both for no selection and for several selected rows, so a check against a row
	// number also proves that it is the only one selected.
	int selectedRow() const
	{
		const auto rows = editor->listView()->selectionModel()->selectedRows();
		return rows.size() == 1 ? rows.first().row() : -1;
	}

	void select(int row) { editor->listView()->selectionModel()->select(editor->sequenceModel()->index(row, 0), QItemSelectionModel::ClearAndSelect); }

	// Finds the button by its visible text; if no button carries that text nothing is clicked, and
	// only the caller's later checks would show it. A combo box that is not editable ignores
	// setCurrentText for a text it does not list, so the identifier must be among its items.
	void click(const char* button, const std::string& identifier)
	{
		editor->identifierBox()->setCurrentText(QString::fromStdString(identifier));
		for (QPushButton* b : editor->findChildren<QPushButton*>())
			if (b->text() == button)
				QTest::mouseClick(b, Qt::LeftButton);
		QApplication::processEvents();
	}

	// Only asks for the removal: the step is still in the sequence when this returns and goes once
	// events are processed. Callers therefore run processEvents() before they look at the result.
	void closeBox(ExpandableGroupBox* b) { b->findChild<QAction*>("close")->trigger(); }

	// Each box stands over the row of the step it shows, titled with that step's name.
	void expectBoxesMatchSequence() const
	{
		const auto& steps = registration->registrationSequence;
		ASSERT_EQ(editor->sequenceModel()->rowCount(), static_cast<int>(steps.size()));
		// Both counts are asserted before the loop, so that indexing the delegate's editors by row
		// below stays in range.
		ASSERT_EQ(editor->itemDelegate()->editors.size(), steps.size());
		for (int r = 0; r < static_cast<int>(steps.size()); ++r)
		{
			ASSERT_NE(box(r), nullptr) << r;
			EXPECT_EQ(box(r), editor->itemDelegate()->editors[r].data()) << r;
			EXPECT_EQ(box(r)->title().toStdString(), steps[r]->name()) << r;
		}
	}

	std::unique_ptr<GenericASC> fixed = collectionOf({"L1", "L2"});
	// L2 comes first and twice, so a list of distinct structures in order of first appearance
	// reads L2, L1, S1. A sorted list, or one taken from the fixed collection, would differ.
	std::unique_ptr<GenericASC> moving = collectionOf({"L2", "L1", "L2", "S1"});
	std::unique_ptr<ASCRegistration> registration;
	std::unique_ptr<RegistrationSequenceWidget> editor;
	// Declared last and so destroyed first: the tester goes before the editor whose model it
	// watches, and the editor before the registration it was built on.
	std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(SequenceEditor, ModelRefusesRowsOutsideTheSequence)
{
	open({"ModifyBehavior"});
	RegistrationSequenceModel& model = *editor->sequenceModel();
	// With one step in the sequence, -1 and 2 are the nearest insertion positions outside it,
	// since 1 would append. The third call uses a row in range but names a parent, which a flat
	// list has to refuse.
	EXPECT_FALSE(model.insertRow("ICP", -1));
	EXPECT_FALSE(model.insertRow("ICP", 2));
	EXPECT_FALSE(model.insertRow("ICP", 0, model.index(0, 0)));
	EXPECT_FALSE(model.removeRow(1));
	EXPECT_FALSE(model.removeRow(-1));
	EXPECT_EQ(sequence(), Strings{"ModifyBehavior"});
	EXPECT_EQ(model.rowCount(model.index(0, 0)), 0);
	// The step is shown by the box on its row, so the model offers no display text.
	EXPECT_FALSE(model.data(model.index(0, 0), Qt::DisplayRole).isValid());
}

TEST_F(SequenceEditor, ShowsOneCollapsedBoxPerStepAndSelectsTheLast)
{
	open({"ModifyBehavior", "AlignStructuresByTranslation", "ICP"});
	expectBoxesMatchSequence();
	for (int r = 0; r < 3; ++r)
	{
		EXPECT_FALSE(box(r)->isExpanded());
		EXPECT_FALSE(box(r)->widget()->isVisible());
	}
	EXPECT_EQ(selectedRow(), 2);
	// The style sheet carries the selection: the highlight colour on the selected box, the
	// palette's text colour on the others.
	EXPECT_TRUE(box(2)->styleSheet().contains("#00a1d4"));
	EXPECT_TRUE(box(0)->styleSheet().contains("palette(window-text)"));
	EXPECT_TRUE(box(1)->styleSheet().contains("palette(window-text)"));

	// The header text is drawn blue only on the selected box.
	const auto hasBlue = [](QWidget* w) {
		// Compares exact colours, so blended pixels at the edges of letters do not count; one
		// fully coloured pixel is enough.
		const QImage image = w->grab().toImage();
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				if (QColor(image.pixel(x, y)).rgb() == QColor("#00a1d4").rgb())
					return true;
		return false;
	};
	EXPECT_TRUE(hasBlue(box(2)->findChild<QWidget*>("title")));
	EXPECT_FALSE(hasBlue(box(0)->findChild<QWidget*>("title")));
	// The other headers read on the list's background: no step shows as an empty row.
	const auto hasText = [](QWidget* w) {
		const QImage image = w->grab().toImage();
		const QColor background = w->palette().color(QPalette::Base);
		// Counts pixels whose grey differs from the list's background by more than 96: on white,
		// 255, those darker than 159. More than 20 are required, so a few stray pixels do not pass
		// for text.
		int differing = 0;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				differing += std::abs(qGray(image.pixel(x, y)) - qGray(background.rgb())) > 96;
		return differing > 20;
	};
	EXPECT_TRUE(hasText(box(0)->findChild<QWidget*>("title")));
	EXPECT_TRUE(hasText(box(1)->findChild<QWidget*>("title")));

	// Expanding a box selects its step.
	box(1)->setExpanded(true);
	QApplication::processEvents();
	EXPECT_EQ(selectedRow(), 1);
	EXPECT_TRUE(box(1)->styleSheet().contains("#00a1d4"));
	EXPECT_TRUE(box(2)->styleSheet().contains("palette(window-text)"));
	RegistrationUiTest::saveForPerson(editor->grab().toImage(), "registration_sequence.png");
}

TEST_F(SequenceEditor, InsertBeforeAndAfterTable)
{
	struct Case
	{
		const char* what;
		Strings start;
		int selected;  // -1: none
		const char* button;
		Strings after;
		// A row of the sequence after the click. Inserting before row 1 of two steps puts ICP at
		// row 1 and pushes the selected step to row 2, so 2 here means that the same step is still
		// selected.
		int selectedAfter;
	};
	const std::vector<Case> cases{
		{"after the selection selects the new step", {"ModifyBehavior", "AlignStructuresByTranslation"}, 1, "Insert after",
		 {"ModifyBehavior", "AlignStructuresByTranslation", "ICP"}, 2},
		{"before the selection keeps it", {"ModifyBehavior", "AlignStructuresByTranslation"}, 1, "Insert before",
		 {"ModifyBehavior", "ICP", "AlignStructuresByTranslation"}, 2},
		{"after the first row", {"ModifyBehavior", "AlignStructuresByTranslation"}, 0, "Insert after",
		 {"ModifyBehavior", "ICP", "AlignStructuresByTranslation"}, 1},
		{"no selection: after does nothing", {"ModifyBehavior"}, -1, "Insert after", {"ModifyBehavior"}, -1},
		{"no selection: before does nothing", {"ModifyBehavior"}, -1, "Insert before", {"ModifyBehavior"}, -1},
		{"empty: after inserts at 0", {}, -1, "Insert after", {"ICP"}, 0},
		{"empty: before inserts at 0", {}, -1, "Insert before", {"ICP"}, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		open(c.start);
		// Opening the editor selects the last step, so the cases without a selection have to clear
		// it explicitly.
		if (c.selected >= 0)
			select(c.selected);
		else
			editor->listView()->selectionModel()->clearSelection();
		click(c.button, "ICP");
		EXPECT_EQ(sequence(), c.after);
		EXPECT_EQ(selectedRow(), c.selectedAfter);
		expectBoxesMatchSequence();
	}
}

TEST_F(SequenceEditor, UnknownIdentifierLeavesAClosablePlaceholder)
{
	open({"ModifyBehavior"});
	select(0);
	// An identifier the factory no longer knows.
	editor->identifierBox()->addItem("NoSuchStep");
	click("Insert after", "NoSuchStep");
	// The unknown identifier still takes a place in the sequence, as a step that identifies itself
	// as ReturnError. The size is asserted first because the next line reads element 1.
	ASSERT_EQ(registration->registrationSequence.size(), 2u);
	EXPECT_EQ(registration->registrationSequence[1]->identifier(), "ReturnError");
	// The refused insertion changes no selection, and the boxes stay with their steps.
	EXPECT_EQ(selectedRow(), 0);
	expectBoxesMatchSequence();
	closeBox(box(1));
	QApplication::processEvents();
	EXPECT_EQ(sequence(), Strings{"ModifyBehavior"});
	expectBoxesMatchSequence();
}

TEST_F(SequenceEditor, CloseRemovesExactlyItsOwnStep)
{
	// The same identifier stands at rows 1 and 3, so the order left behind tells which one went:
	// removing row 3 by mistake would leave ModifyBehavior, AlignStructuresByTranslation, ICP.
	open({"ModifyBehavior", "AlignStructuresByTranslation", "ICP", "AlignStructuresByTranslation"});
	select(1);
	closeBox(box(1));
	// Nothing goes inside the action's own signal.
	EXPECT_EQ(registration->registrationSequence.size(), 4u);
	QApplication::processEvents();
	EXPECT_EQ(sequence(), (Strings{"ModifyBehavior", "ICP", "AlignStructuresByTranslation"}));
	// The closed step was the selected one; the selection goes to the last remaining row, not to
	// the step that moved up into row 1.
	EXPECT_EQ(selectedRow(), 2);
	expectBoxesMatchSequence();

	// Two requests before either runs: each removes its own step, and a repeated request for a box
	// already on its way removes nothing more.
	ExpandableGroupBox* first = box(0);
	// Boxes are fetched before any request, while the row numbers still hold.
	ExpandableGroupBox* last = box(2);
	closeBox(last);
	closeBox(first);
	// A request kept as a row number would fail here: after the first removal row 0 is ICP, and
	// the repeat would take it as well.
	closeBox(first);
	QApplication::processEvents();
	EXPECT_EQ(sequence(), Strings{"ICP"});
	expectBoxesMatchSequence();

	closeBox(box(0));
	QApplication::processEvents();
	EXPECT_TRUE(sequence().empty());
	EXPECT_EQ(selectedRow(), -1);
	EXPECT_TRUE(editor->itemDelegate()->editors.empty());
}

TEST_F(SequenceEditor, ReplacedSequenceRebuildsAndGoneEditorIgnoresLateRequests)
{
	open({"ModifyBehavior"});
	// The editor is already open here, so the change has to reach it and replace its boxes.
	registration->replaceRegistrationSequence(Strings{"ICP", "AlignStructuresByTranslation", "ICP"}, true);
	QApplication::processEvents();
	expectBoxesMatchSequence();
	EXPECT_EQ(selectedRow(), 2);

	registration->replaceRegistrationSequence(Strings{}, true);
	QApplication::processEvents();
	expectBoxesMatchSequence();
	EXPECT_EQ(selectedRow(), -1);

	// A close request pending when the editor goes does nothing.
	registration->replaceRegistrationSequence(Strings{"ICP"}, true);
	QApplication::processEvents();
	closeBox(box(0));
	// The tester is dropped before the editor that owns the model under test. The registration
	// outlives both, so the events processed next could still alter it if the pending request ran.
	tester.reset();
	editor.reset();
	QApplication::processEvents();
	EXPECT_EQ(sequence(), Strings{"ICP"});
}

TEST_F(SequenceEditor, AskedAgainForARowTheDelegateRefillsTheBoxItHas)
{
	open({"AlignStructuresByTranslation", "ICP"});
	ExpandableGroupBox* icpBox = box(1);
	auto& icp = dynamic_cast<ASCRegistrationMethods::ICP&>(*registration->registrationSequence[1]);
	// Set on the step directly, not through the box, so the box must read the step again to show
	// 40.
	icp.p_maxIterations = 40;

	QWidget* again = editor->itemDelegate()->createEditor(editor->listView()->viewport(), QStyleOptionViewItem(),
														  editor->sequenceModel()->index(1, 0));
	// processEvents() does not reliably carry out deleteLater(), so pending deletions are flushed
	// by name. Otherwise replaced children could still be counted below.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	EXPECT_EQ(again, icpBox);
	EXPECT_EQ(editor->listView()->findChildren<ExpandableGroupBox*>().size(), 2);
	// A refill that added to the old content without clearing it would give two close actions and
	// two property widgets.
	EXPECT_EQ(icpBox->findChildren<QAction*>("close").size(), 1);
	EXPECT_EQ(icpBox->findChildren<PropertiesWidget*>().size(), 1);
	expectBoxesMatchSequence();

	// The box shows the step as it is now, and its edits still reach the step.
	auto* iterations = icpBox->findChild<QSpinBox*>("maxIterations");
	ASSERT_NE(iterations, nullptr);
	EXPECT_EQ(iterations->value(), 40);
	iterations->setValue(70);
	EXPECT_EQ(icp.p_maxIterations.value(), 70);
}

TEST_F(SequenceEditor, BehaviourBoxListsDistinctStructuresAndEditsReachTheStep)
{
	open({"ModifyBehavior"});
	auto* properties = box(0)->findChild<PropertiesWidget*>();
	ASSERT_NE(properties, nullptr);
	for (const char* name : {"contribute", "frozen"})
	{
		SCOPED_TRACE(name);
		auto* choices = dynamic_cast<ListChoicesToSetsWidget*>(properties->customWidget(name));
		ASSERT_NE(choices, nullptr);
		Strings identifiers, texts;
		for (const auto& row : choices->rows())
		{
			identifiers.push_back(row.identifier);
			texts.push_back(row.text);
		}
		EXPECT_EQ(identifiers, (Strings{"L2", "L1", "S1"}));
		Strings described;
		for (const char* id : {"L2", "L1", "S1"})
			described.push_back(moving->anatomicalStructureByIdentifier(id)->describe());
		EXPECT_EQ(texts, described);
	}

	// The contribute default is on: every row shows checked until a list says otherwise.
	auto* contribute = dynamic_cast<ListChoicesToSetsWidget*>(properties->customWidget("contribute"));
	for (const auto& row : contribute->rows())
		EXPECT_TRUE(row.checkBox->isChecked());
	// A collapsed box hides its content, and the simulated click needs a visible check box.
	box(0)->setExpanded(true);
	QApplication::processEvents();
	QTest::mouseClick(contribute->rows()[1].checkBox, Qt::LeftButton);

	auto& behaviour = dynamic_cast<ASCRegistrationMethods::ModifyBehavior&>(*registration->registrationSequence[0]);
	// Row 1 is L1. Unticking it fills both lists: L1 as not selected, and the rows still ticked,
	// L2 and S1, as selected.
	EXPECT_EQ(behaviour.p_contribute.value().p_notSelected.value(), Strings{"L1"});
	EXPECT_EQ(behaviour.p_contribute.value().p_selected.value(), (Strings{"L2", "S1"}));

	// The next run of the step reads the edit.
	ASSERT_TRUE(behaviour.computeRegistration(*fixed, *moving));
	for (const auto& [id, expected] : std::vector<std::pair<std::string, bool>>{{"L1", false}, {"S1", true}})
	{
		// Starts as the opposite of the expected value, so the comparison passes only if param()
		// really wrote the attribute.
		bool contributes = !expected;
		ASSERT_TRUE(moving->anatomicalStructureByIdentifier(id)->attributes().param("_contributesToRegistration", contributes));
		EXPECT_EQ(contributes, expected) << id;
	}
}

TEST_F(SequenceEditor, MovingCollectionGoneLeavesBehaviourBoxEmpty)
{
	fixed = collectionOf({"A"});
	auto doomed = collectionOf({"A"});
	registration = std::make_unique<ASCRegistration>(*fixed, *doomed);
	// The collection goes after the registration is built and before the editor creates its box,
	// so the box is filled with no moving structures to list. open() cannot be used, as it always
	// takes the fixture's own collection.
	doomed.reset();
	registration->replaceRegistrationSequence(Strings{"ModifyBehavior"}, false);
	RegistrationSequenceWidget gone(*registration, nullptr);
	QApplication::processEvents();
	auto* properties = gone.findChild<PropertiesWidget*>();
	ASSERT_NE(properties, nullptr);
	auto* choices = dynamic_cast<ListChoicesToSetsWidget*>(properties->customWidget("contribute"));
	// The list widget must still exist; only its rows are missing.
	ASSERT_NE(choices, nullptr);
	EXPECT_TRUE(choices->rows().empty());
}
