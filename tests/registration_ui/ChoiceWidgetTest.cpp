// The per-structure choice widget and its table with widgets in the header.

#include "registration/ui/CustomHeaderedTable.h"
#include "registration/ui/CustomTableHeader.h"
#include "registration/ui/ListChoicesToSetsWidget.h"

#include "RegistrationUiTestSupport.h"

#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableWidgetItem>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Talvenor::Properties;
using Talvenor::detail::CustomHeaderedTable;
using Talvenor::detail::CustomTableHeader;
using Talvenor::detail::ListChoicesToSetsWidget;
using Strings = std::vector<std::string>;

namespace {

// The order matters: a checked row is written under the first choice, an unchecked row under the
// second.
const Strings twoChoices{"selected", "not_selected"};

// Kept on the heap by showWidget because the signal's callback holds a raw pointer to it; that
// address must stay the same while the widget can still announce changes.
struct Shown
{
	std::unique_ptr<ListChoicesToSetsWidget> widget;
	int changes = 0;
};

// A shown widget over the rows, counting its change announcements.
std::unique_ptr<Shown> showWidget(const Strings& choices, const Strings& identifiers, const Strings& texts = {})
{
	// Qt needs its application object before the first widget is constructed.
	RegistrationUiTest::application();
	auto shown = std::make_unique<Shown>();
	shown->widget = std::make_unique<ListChoicesToSetsWidget>(choices, nullptr);
	shown->widget->setElements(identifiers, texts.empty() ? identifiers : texts);
	// Connected after setElements, so filling the rows cannot add to the count and a test starts
	// from 0.
	shown->widget->signalParametersChanged.connect(shown->widget.get(), [s = shown.get()] { ++s->changes; });
	shown->widget->resize(320, 220);
	shown->widget->show();
	// Simulated clicks and header geometry need a window that is really on screen. EXPECT is used
	// because an ASSERT cannot stand in a function that returns a value.
	EXPECT_TRUE(QTest::qWaitForWindowExposed(shown->widget.get()));
	return shown;
}

// A check box without text takes clicks on its indicator only, at its left.
void clickIndicator(QCheckBox* box)
{
	QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
}

// The result follows the widget's row order, which is the order given to setElements and not the
// alphabet.
std::vector<bool> checkedRows(const ListChoicesToSetsWidget& widget)
{
	std::vector<bool> checked;
	for (const auto& row : widget.rows())
		checked.push_back(row.checkBox->isChecked());
	return checked;
}

// A missing parameter fails the test here, so an expected empty list means that the list was
// written and is empty, not that it was left out.
Strings list(const Properties& p, const std::string& name)
{
	Strings out;
	EXPECT_TRUE(p.param(name, out)) << name;
	return out;
}

// Finds labels at any depth below the widget. A null widget gives an empty list, so a missing
// header widget shows up as a failed comparison and not as a crash.
QStringList labelsOf(QWidget* widget)
{
	QStringList texts;
	if (widget)
		for (const QLabel* label : widget->findChildren<QLabel*>())
			texts << label->text();
	return texts;
}

}

TEST(ChoiceWidget, HeaderHasDefaultBoxOnlyForTwoChoices)
{
	auto two = showWidget(twoChoices, {"a"});
	CustomTableHeader* header = two->widget->table()->customHeader();
	EXPECT_EQ(labelsOf(header->itemWidget(0)), QStringList{"Structure"});
	EXPECT_EQ(labelsOf(header->itemWidget(1)), QStringList{"Default"});
	ASSERT_NE(two->widget->defaultCheckBox(), nullptr);
	EXPECT_EQ(two->widget->defaultCheckBox()->parentWidget(), header->itemWidget(1));
	EXPECT_FALSE(two->widget->defaultCheckBox()->isChecked());
	EXPECT_EQ(two->widget->table()->horizontalHeader()->minimumHeight(), 35);
	EXPECT_FALSE(two->widget->table()->verticalHeader()->isVisible());

	auto three = showWidget({"x", "y", "z"}, {"a"});
	header = three->widget->table()->customHeader();
	EXPECT_EQ(three->widget->defaultCheckBox(), nullptr);
	EXPECT_EQ(labelsOf(header->itemWidget(0)), QStringList{"Structure"});
	// Once shown, the second section holds an empty placeholder.
	ASSERT_NE(header->itemWidget(1), nullptr);
	EXPECT_TRUE(header->itemWidget(1)->children().isEmpty());
	EXPECT_TRUE(header->itemWidget(1)->isVisible());

	// With three choices there is no default box, so no default is written. The unchecked row goes
	// under the second choice, y, and the third choice stays empty but is still written.
	Properties p;
	three->widget->configuration(&p);
	EXPECT_FALSE(p.param<bool>("default").has_value());
	EXPECT_EQ(list(p, "x"), Strings{});
	EXPECT_EQ(list(p, "y"), Strings{"a"});
	EXPECT_EQ(list(p, "z"), Strings{});

	RegistrationUiTest::saveForPerson(two->widget->grab().toImage(), "registration_choices_two.png");
	RegistrationUiTest::saveForPerson(three->widget->grab().toImage(), "registration_choices_three.png");
}

// Rows keep the order they were given, while the written lists are sorted: L3 has the first row,
// yet the selected list reads L2, L3.
TEST(ChoiceWidget, RowsShowTextsInGivenOrderWithIdentifierTips)
{
	auto shown = showWidget(twoChoices, {"L3", "L1", "L2"}, {"Lumbar 3", "Lumbar 1", "Lumbar 2"});
	const CustomHeaderedTable* table = shown->widget->table();
	ASSERT_EQ(table->rowCount(), 3);
	const Strings texts{"Lumbar 3", "Lumbar 1", "Lumbar 2"}, ids{"L3", "L1", "L2"};
	for (int r = 0; r < 3; ++r)
	{
		EXPECT_EQ(table->item(r, 0)->text().toStdString(), texts[r]);
		EXPECT_EQ(table->item(r, 0)->data(Qt::ToolTipRole).toString().toStdString(), ids[r]);
		ASSERT_NE(table->cellWidget(r, 1), nullptr);
		// The box found in the cell must be the very object that rows() hands out, otherwise the
		// other tests would operate a box the user never sees.
		EXPECT_EQ(table->cellWidget(r, 1)->findChild<QCheckBox*>(), shown->widget->rows()[r].checkBox);
		EXPECT_FALSE(shown->widget->rows()[r].checkBox->isChecked());
	}

	shown->widget->rows()[2].checkBox->setChecked(true);  // L2
	shown->widget->rows()[0].checkBox->setChecked(true);  // L3
	Properties p;
	shown->widget->configuration(&p);
	EXPECT_EQ(list(p, "selected"), (Strings{"L2", "L3"}));
	EXPECT_EQ(list(p, "not_selected"), Strings{"L1"});
	EXPECT_EQ(p.param<bool>("default"), false);
	// Checking boxes from code is not announced; the clicks in the next test are.
	EXPECT_EQ(shown->changes, 0);

	// Non-ASCII display text arrives unchanged.
	shown->widget->setElements({"c1"}, {"Wirbel \xc3\x9c"});
	EXPECT_EQ(shown->widget->table()->item(0, 0)->text(), QString::fromUtf8("Wirbel \xc3\x9c"));
	// setElements replaces the earlier rows and does not append: three rows become one.
	EXPECT_EQ(shown->widget->rows().size(), 1u);
}

// Each click counts once, even a click on the default box that changes several rows together.
TEST(ChoiceWidget, ClicksAnnounceOneChangeAndDefaultBoxSetsEveryRow)
{
	auto shown = showWidget(twoChoices, {"b", "a", "c"});
	QTest::mouseClick(shown->widget->rows()[1].checkBox, Qt::LeftButton);
	EXPECT_EQ(shown->changes, 1);
	EXPECT_EQ(checkedRows(*shown->widget), (std::vector<bool>{false, true, false}));

	clickIndicator(shown->widget->defaultCheckBox());
	EXPECT_EQ(shown->changes, 2);
	// The default box sets the rows and does not toggle them: a was already checked and stays so,
	// where toggling would have given true, false, true.
	EXPECT_EQ(checkedRows(*shown->widget), (std::vector<bool>{true, true, true}));
	Properties p;
	shown->widget->configuration(&p);
	EXPECT_EQ(p.param<bool>("default"), true);
	EXPECT_EQ(list(p, "selected"), (Strings{"a", "b", "c"}));
	EXPECT_EQ(list(p, "not_selected"), Strings{});

	clickIndicator(shown->widget->defaultCheckBox());
	EXPECT_EQ(shown->changes, 3);
	EXPECT_EQ(checkedRows(*shown->widget), (std::vector<bool>{false, false, false}));
}

// Both lists must be present though empty, since the list helper fails on a missing parameter.
TEST(ChoiceWidget, ConfigurationWithoutRowsWritesDefaultAndEmptyLists)
{
	auto shown = showWidget(twoChoices, {});
	Properties p;
	shown->widget->configuration(&p);
	EXPECT_EQ(p.param<bool>("default"), false);
	EXPECT_EQ(list(p, "selected"), Strings{});
	EXPECT_EQ(list(p, "not_selected"), Strings{});
}

// Rows are gathered by identifier and a later row overwrites an earlier one: the first dup is
// checked, the last is not, so dup ends up under not_selected and appears there once.
TEST(ChoiceWidget, RepeatedIdentifierIsWrittenOnceUnderItsLaterRow)
{
	auto shown = showWidget(twoChoices, {"dup", "x", "dup"});
	shown->widget->rows()[0].checkBox->setChecked(true);
	EXPECT_EQ(shown->widget->getSelections().at("dup"), "not_selected");
	Properties p;
	shown->widget->configuration(&p);
	EXPECT_EQ(list(p, "selected"), Strings{});
	EXPECT_EQ(list(p, "not_selected"), (Strings{"dup", "x"}));
}

// Each case configures rows a, b, c from one block and reads both the boxes and the written block.
TEST(ChoiceWidget, ConfigureTable)
{
	// An empty optional means that the parameter is left out of the block, which differs from an
	// empty list. The checked values follow the rows a, b, c.
	struct Case
	{
		const char* what;
		std::optional<bool> defaultValue;
		std::optional<Strings> selected, notSelected;
		std::vector<bool> checked;
		Strings writtenSelected, writtenNotSelected;
	};
	// A row named in a list follows that list, and selected wins if both name it; an unnamed row
	// follows the default, or stays unchecked without one. In the last case A equals the display
	// text of row a but not its identifier, so it matches no row and is kept as a name of its own.
	const std::vector<Case> cases{
		{"no block content: everything unchecked", std::nullopt, std::nullopt, std::nullopt, {false, false, false}, {}, {"a", "b", "c"}},
		{"default true decides unnamed rows", true, Strings{}, Strings{"b"}, {true, false, true}, {"a", "c"}, {"b"}},
		{"lists without default", std::nullopt, Strings{"c"}, Strings{"a"}, {false, false, true}, {"c"}, {"a", "b"}},
		{"an identifier in both lists takes the first choice", false, Strings{"b"}, Strings{"b", "c"}, {false, true, false}, {"b"}, {"a", "c"}},
		{"names without a row are kept and written back", true, Strings{"zz", "a"}, Strings{"gone"}, {true, true, true}, {"a", "b", "c", "zz"}, {"gone"}},
		{"exact identifiers only", false, Strings{"A", "b "}, std::nullopt, {false, false, false}, {"A", "b "}, {"a", "b", "c"}},
	};
	auto shown = showWidget(twoChoices, {"a", "b", "c"});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The widget is shared by the cases, so it is reset first. Without this the name gone,
		// kept by the fifth case, would still be written in the sixth, whose block has no
		// not_selected list to replace it.
		shown->widget->setElements({"a", "b", "c"}, {"A", "B", "C"});
		Properties in;
		if (c.defaultValue)
			in.setParam("default", *c.defaultValue);
		if (c.selected)
			in.setParam("selected", *c.selected);
		if (c.notSelected)
			in.setParam("not_selected", *c.notSelected);
		shown->widget->configure(&in);
		EXPECT_EQ(checkedRows(*shown->widget), c.checked);
		EXPECT_EQ(shown->widget->defaultCheckBox()->isChecked(), c.defaultValue.value_or(false));
		Properties out;
		shown->widget->configuration(&out);
		EXPECT_EQ(list(out, "selected"), c.writtenSelected);
		EXPECT_EQ(list(out, "not_selected"), c.writtenNotSelected);
	}
	// Configuring is silent as well: neither the boxes nor the default box may announce a change
	// while a block is applied.
	EXPECT_EQ(shown->changes, 0);
}

TEST(ChoiceWidget, ConfiguredBlockSurvivesRoundTripAndRowEdits)
{
	auto shown = showWidget(twoChoices, {"a", "b"});
	Properties in;
	in.setParam("default", false);
	in.setParam("selected", Strings{"a", "other"});
	in.setParam("not_selected", Strings{"b"});
	shown->widget->configure(&in);

	// A block that lacks a list leaves the kept names of that choice alone.
	Properties partial;
	partial.setParam("not_selected", Strings{});
	shown->widget->configure(&partial);
	// The partial block names neither row, so a has fallen back to unchecked, and this click
	// checks b. The name other has no row and survives from the first block, which gives b, other
	// against a.
	QTest::mouseClick(shown->widget->rows()[1].checkBox, Qt::LeftButton);

	Properties out;
	shown->widget->configuration(&out);
	EXPECT_EQ(list(out, "selected"), (Strings{"b", "other"}));
	EXPECT_EQ(list(out, "not_selected"), Strings{"a"});

	// New elements drop what the earlier configuration said.
	shown->widget->setElements({"c"}, {"C"});
	Properties fresh;
	shown->widget->configuration(&fresh);
	EXPECT_EQ(list(fresh, "selected"), Strings{});
	EXPECT_EQ(list(fresh, "not_selected"), Strings{"c"});
}

// With a single choice an unchecked row has no second name to go under, so b is missing from the
// selections altogether. With no choices nothing is selected, yet default is still written as
// false.
TEST(ChoiceWidget, FewerThanTwoChoicesNameOnlyWhatExists)
{
	auto one = showWidget({"only"}, {"a", "b"});
	one->widget->rows()[0].checkBox->setChecked(true);
	const auto selections = one->widget->getSelections();
	EXPECT_EQ(selections.size(), 1u);
	EXPECT_EQ(selections.at("a"), "only");
	Properties p;
	one->widget->configuration(&p);
	EXPECT_EQ(list(p, "only"), Strings{"a"});

	auto none = showWidget({}, {"a"});
	EXPECT_TRUE(none->widget->getSelections().empty());
	Properties q;
	none->widget->configure(&q);
	none->widget->configuration(&q);
	EXPECT_EQ(q.param<bool>("default"), false);
}

TEST(HeaderedTable, HeaderWidgetsFollowSidewaysScrollingOnly)
{
	RegistrationUiTest::application();
	CustomHeaderedTable table(nullptr);
	table.setColumnCount(3);
	// Sixty rows and three columns of 200 pixels in a table of 300 by 200 give both scroll bars
	// room to move.
	table.setRowCount(60);
	// Per-pixel scrolling makes the later value of 150 a distance in pixels; per item it would
	// count columns.
	table.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
	std::vector<QWidget*> widgets;
	for (int c = 0; c < 3; ++c)
	{
		widgets.push_back(new QLabel(QString("column %1").arg(c)));
		table.setHorizontalHeaderItemWidget(c, widgets.back());
	}
	table.setHorizontalHeaderItemMargins(2, CustomTableHeader::Margins(4, 6, 3, 1));
	CustomTableHeader* header = table.customHeader();
	for (int c = 0; c < 3; ++c)
		header->resizeSection(c, 200);
	table.resize(300, 200);
	table.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));

	// Derives the expected place from the header's current section positions, so the same check
	// serves after scrolling, resizing and moving. Columns are addressed by logical index, and
	// only column 2 has margins of its own.
	const auto expectPlaced = [&](const char* when) {
		SCOPED_TRACE(when);
		for (int c = 0; c < 3; ++c)
		{
			const CustomTableHeader::Margins m = c == 2 ? CustomTableHeader::Margins(4, 6, 3, 1) : CustomTableHeader::Margins();
			EXPECT_EQ(widgets[c]->parentWidget(), header);
			EXPECT_EQ(widgets[c]->geometry(),
					  QRect(header->sectionViewportPosition(c) + m.left, m.top, header->sectionSize(c) - m.left - m.right - 1,
							header->height() - m.top - m.bottom - 1))
				<< "column " << c;
		}
	};
	expectPlaced("shown");
	EXPECT_EQ(widgets[0]->geometry().topLeft(), QPoint(2, 2));
	// The default margins take 2 on each side and one more pixel is left free: 200 - 2 - 2 - 1 =
	// 195.
	EXPECT_EQ(widgets[0]->width(), 195);

	const QRect beforeVertical = widgets[1]->geometry();
	table.verticalScrollBar()->setValue(table.verticalScrollBar()->maximum());
	EXPECT_EQ(widgets[1]->geometry(), beforeVertical);

	table.horizontalScrollBar()->setValue(150);
	// Makes sure the header really scrolled; at offset 0 the following checks would pass without
	// testing anything. At an offset of 150 the widget of column 1 stands at 200 - 150 + 2 = 52.
	ASSERT_GT(header->offset(), 0);
	EXPECT_EQ(widgets[1]->x(), 200 - header->offset() + 2);
	expectPlaced("scrolled sideways");

	// Resizing a section moves the widgets of the sections behind it and leaves those before.
	const QRect first = widgets[0]->geometry();
	header->resizeSection(1, 260);
	EXPECT_EQ(widgets[0]->geometry(), first);
	expectPlaced("resized");

	// moveSection works on visual positions, so column 2 is now shown first and its widget has to
	// travel with it, keeping its own margins.
	header->moveSection(2, 0);
	expectPlaced("moved");
}

TEST(HeaderedTable, StretchedColumnsFollowTheTableWidth)
{
	auto shown = showWidget(twoChoices, {"a"});
	CustomTableHeader* header = shown->widget->table()->customHeader();
	shown->widget->resize(600, 220);
	// Runs the event loop for a moment so that the resize reaches the table and its header before
	// the geometry is read.
	QTest::qWait(50);
	QWidget* second = header->itemWidget(1);
	EXPECT_EQ(second->x(), header->sectionViewportPosition(1) + 2);
	// The 5 pixels are the two default side margins of 2 and the one pixel left free.
	EXPECT_EQ(second->width(), header->sectionSize(1) - 5);
	EXPECT_GT(header->sectionSize(1), 250);
}
