// The structure table: cells, header and edits of the model, the eye delegate's clicks and
// painting, and how the model follows structures added, removed and a collection deleted.
#include "EditorTestSupport.h"

#include "collection_editor/ASCTableModel.h"
#include "collection_editor/IsNoneOf.h"
#include "collection_editor/VisibilityDelegate.h"

#include "host/geometry/Mesh.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTableView>

using namespace Talvenor;
using namespace EditorTest;
using internal::ASCTableModel;
using internal::VisibilityDelegate;

namespace {

// "femur" with 12 keypoints and one mesh, "tibia" empty.
std::unique_ptr<GenericASC> twoStructures()
{
	// Femur takes row 0 and tibia row 1. Tibia is left without content so that empty count cells
	// can be checked on a row of their own.
	auto collection = collectionOf({"femur", "tibia"});
	AnatomicalStructure* femur = collection->anatomicalStructure(0);
	// The names k0 to k11 are all distinct, so twelve entries remain and the keypoint cell is
	// tested with a two-digit count.
	for (int i = 0; i < 12; ++i)
		femur->keypoints()["k" + std::to_string(i)] = Eigen::Vector3d(i, 0, 0);
	femur->meshes().set("bone", std::make_unique<Mesh>());
	return collection;
}

}

TEST(IsNoneOf, AnswersByLinearSearch)
{
	const std::vector<int> roles{0, 3, 356};
	EXPECT_FALSE(internal::isNoneOf(3, roles));
	EXPECT_TRUE(internal::isNoneOf(2, roles));
	// An empty list contains nothing, so even 0, which the list above does hold, counts as absent.
	EXPECT_TRUE(internal::isNoneOf(0, std::vector<int>{}));
}

TEST(ASCTableModel, CellsShowPositionNameCountsAndIdentifier)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	// The tester watches the model for as long as both live. In Fatal mode a breach of the item
	// model contract aborts the run instead of being logged.
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

	ASSERT_EQ(model.rowCount(), 2);
	ASSERT_EQ(model.columnCount(), 11);
	// The expected value is a QVariant because the columns differ in type: the counts come back as
	// text, the visibility column as a bool.
	struct Case
	{
		int row, column;
		QVariant display;
	};
	// Positions count from one, so row 0 shows "1". Femur's single mesh gives "1" in column 2 and
	// its twelve keypoints give "12" in column 4, while a count of zero shows as empty text.
	const Case cases[] = {
		{0, 0, "1"},  {1, 0, "2"},     {0, 1, "Femur"}, {0, 2, "1"}, {0, 3, ""}, {0, 4, "12"},
		{1, 4, ""},   {0, 9, ""},      {1, 2, ""},      {0, 10, false},
	};
	for (const Case& c : cases)
	{
		const QVariant value = model.data(model.index(c.row, c.column), Qt::DisplayRole);
		EXPECT_TRUE(value.isValid()) << c.row << "," << c.column;
		EXPECT_EQ(value, c.display) << c.row << "," << c.column;
	}
	// An empty count is an empty text, not a missing value.
	EXPECT_EQ(model.data(model.index(0, 3), Qt::DisplayRole).userType(), QMetaType::QString);

	// The tooltip does not depend on the column, and it gives the identifier as stored: "tibia",
	// not the capitalised form that the name column shows.
	for (int column = 0; column < 11; ++column)
		EXPECT_EQ(model.data(model.index(1, column), Qt::ToolTipRole), QVariant("Identifier: tibia"));
	// The loop stops before column 10, the one column that answers this role.
	for (int column = 0; column < 10; ++column)
		EXPECT_FALSE(model.data(model.index(0, column), internal::VisibilityRole).isValid());
	for (int role : {int(Qt::EditRole), int(Qt::DecorationRole), int(Qt::UserRole)})
		EXPECT_FALSE(model.data(model.index(0, 1), role).isValid()) << role;
	EXPECT_FALSE(model.data(QModelIndex(), Qt::DisplayRole).isValid());
}

TEST(ASCTableModel, HeaderNamesEveryColumnHorizontallyOnly)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	const char* const texts[] = {"#", "Name", "Meshes", "Point clouds", "Keypoints", "Splines",
								 "Images", "Planes", "Graphs", "Deformations", "Visibility"};
	for (int section = 0; section < 11; ++section)
		EXPECT_EQ(model.headerData(section, Qt::Horizontal, Qt::DisplayRole), QVariant(texts[section]));
	// One past the last section and a negative section both give a valid empty text, so a caller
	// cannot tell a bad section by testing for an invalid value.
	for (int section : {11, -1})
	{
		const QVariant outside = model.headerData(section, Qt::Horizontal, Qt::DisplayRole);
		EXPECT_TRUE(outside.isValid());
		EXPECT_EQ(outside, QVariant(""));
	}
	EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
	EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
	// The eye is not editable in the view's sense, so no editor opens on it. It is switched by the
	// delegate, which handles the mouse release itself.
	EXPECT_FALSE(model.flags(model.index(0, 10)).testFlag(Qt::ItemIsEditable));
}

// Reading a cell has a side effect here: the model stores a "hidden" entry of false in the
// structure's attributes when there is none yet.
TEST(ASCTableModel, ReadingVisibilityAddsHiddenOnce)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	Properties& attributes = collection->anatomicalStructure(1)->attributes();
	ASSERT_FALSE(attributes.param<bool>("hidden").has_value());

	EXPECT_EQ(model.data(model.index(1, 10), internal::VisibilityRole), QVariant(false));
	ASSERT_TRUE(attributes.param<bool>("hidden").has_value());
	EXPECT_FALSE(*attributes.param<bool>("hidden"));
	// Starting from true makes the later false meaningful: it can only have come from the stored
	// entry.
	bool byDefault = true;
	EXPECT_TRUE(attributes.paramDefault("hidden", byDefault));
	EXPECT_FALSE(byDefault);

	// Once the entry exists, a read must return it and not put the default false back.
	attributes.setParam("hidden", true);
	EXPECT_EQ(model.data(model.index(1, 10), Qt::DisplayRole), QVariant(true));
}

TEST(ASCTableModel, OnlyTheVisibilityColumnWithTheEditRoleWrites)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	// Both handlers write to the same list, so the test sees the order of the two signals as well
	// as their number.
	std::vector<std::string> order;
	collection->signalChanged.connect([&] { order.push_back("changed"); });
	collection->signalSelectionChanged.connect([&] { order.push_back("selection"); });

	struct Case
	{
		int column, role;
		bool accepted;
	};
	// Neither the right column nor the right role is enough alone; only column 10 together with
	// EditRole is accepted.
	const Case cases[] = {
		{3, Qt::EditRole, false},
		{10, Qt::DisplayRole, false},
		{10, internal::VisibilityRole, false},
		{1, Qt::EditRole, false},
		{10, Qt::EditRole, true},
	};
	for (const Case& c : cases)
	{
		order.clear();
		// Fresh attributes remove any "hidden" entry from an earlier case, so a refused write can
		// be recognised by the entry still being missing.
		collection->anatomicalStructure(0)->attributes() = Properties();
		EXPECT_EQ(model.setData(model.index(0, c.column), true, c.role), c.accepted) << c.column << "/" << c.role;
		const auto hidden = collection->anatomicalStructure(0)->attributes().param<bool>("hidden");
		if (c.accepted)
		{
			EXPECT_EQ(hidden, std::optional<bool>(true));
			// An accepted write announces the change first and the selection second, once each.
			EXPECT_EQ(order, (std::vector<std::string>{"changed", "selection"}));
		}
		else
		{
			EXPECT_FALSE(hidden.has_value());
			EXPECT_TRUE(order.empty());
		}
	}
	EXPECT_FALSE(model.setData(QModelIndex(), true, Qt::EditRole));
}

TEST(ASCTableModel, FollowsStructuresAddedAndRemovedOutside)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
	// The model reports an added or removed structure as a full reset, not as inserted or removed
	// rows, so each edit below must raise this count by one.
	QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
	QTableView view;
	view.setModel(&model);
	view.resize(600, 200);
	view.show();

	// Plain model indexes are not updated when the model changes, so these two still say row 1
	// after that row has gone.
	const QModelIndex staleName = model.index(1, 1);
	const QModelIndex staleEye = model.index(1, 10);
	auto taken = collection->takeAnatomicalStructure(collection->anatomicalStructure(1));
	EXPECT_EQ(resets.count(), 1);
	EXPECT_EQ(model.rowCount(), 1);
	// A stale index of the removed row answers nothing instead of asking past the end.
	EXPECT_FALSE(model.data(staleName, Qt::DisplayRole).isValid());
	EXPECT_FALSE(model.setData(staleEye, true, Qt::EditRole));
	// Grabbing renders the view at once, which makes it query the model in its new state.
	view.grab();

	collection->addAnatomicalStructure("patella", std::make_unique<GenericAnatomicalStructure>());
	EXPECT_EQ(resets.count(), 2);
	EXPECT_EQ(model.data(model.index(1, 1), Qt::DisplayRole), QVariant("Patella"));

	const QModelIndex first = model.index(0, 1);
	// The model outlives its collection here. It must notice the deletion and report no rows,
	// because any later read through the old reference would touch freed memory.
	collection.reset();
	EXPECT_EQ(model.rowCount(), 0);
	EXPECT_FALSE(model.data(first, Qt::DisplayRole).isValid());
	view.grab();
}

TEST(VisibilityDelegate, LeftReleaseInItsColumnTogglesAndNothingElseDoes)
{
	application();
	auto collection = twoStructures();
	ASCTableModel model(*collection, nullptr);
	QTableView view;
	view.setModel(&model);
	// The delegate is not installed on the view; the test passes events to it directly, so only
	// its own checks decide the outcome.
	VisibilityDelegate delegate(10, &view);
	int changes = 0;
	collection->signalChanged.connect([&] { ++changes; });

	struct Case
	{
		QEvent::Type type;
		Qt::MouseButton button;
		int column;
		bool toggles;
	};
	// The last two cases are the same click twice: the first hides the structure, the second shows
	// it again.
	const Case cases[] = {
		{QEvent::MouseButtonRelease, Qt::RightButton, 10, false},
		{QEvent::MouseButtonPress, Qt::LeftButton, 10, false},
		{QEvent::MouseButtonDblClick, Qt::LeftButton, 10, false},
		{QEvent::MouseButtonRelease, Qt::LeftButton, 4, false},
		{QEvent::MouseButtonRelease, Qt::MiddleButton, 10, false},
		{QEvent::MouseButtonRelease, Qt::LeftButton, 10, true},
		{QEvent::MouseButtonRelease, Qt::LeftButton, 10, true},
	};
	bool hidden = false;
	for (const Case& c : cases)
	{
		const int before = changes;
		QMouseEvent event(c.type, QPointF(5, 5), c.button, c.button, Qt::NoModifier);
		// A default option has an empty rectangle, so the toggling here rests on event type,
		// button and column, not on where in the cell the click fell.
		QStyleOptionViewItem option;
		delegate.editorEvent(&event, &model, option, model.index(0, c.column));
		if (c.toggles)
			hidden = !hidden;
		EXPECT_EQ(changes, before + (c.toggles ? 1 : 0)) << c.type << "/" << c.button << "/" << c.column;
		EXPECT_EQ(model.data(model.index(0, 10), internal::VisibilityRole).toBool(), hidden);
	}
}

// The test renders the table and samples pixels at the place the delegate computes, with one
// visible and one hidden row so that both icons are covered.
TEST(VisibilityDelegate, PaintsTheEyeOfEachRowAtItsComputedPlace)
{
	application();
	auto collection = twoStructures();
	collection->anatomicalStructure(1)->attributes().setParam("hidden", true);
	ASCTableModel model(*collection, nullptr);
	QTableView view;
	view.setModel(&model);
	auto* delegate = new VisibilityDelegate(10, &view);
	view.setItemDelegateForColumn(10, delegate);
	view.setColumnWidth(10, 80);
	view.verticalHeader()->setDefaultSectionSize(36);
	view.resize(1100, 200);
	view.show();

	const QImage image = view.viewport()->grab().toImage();
	saveForPerson(image, "editor_structure_table.png");
	const QColor visible = QtHelpers::iconColor("IconDataVisible.png");
	const QColor hidden = QtHelpers::iconColor("IconDataHidden2.png");
	for (int row = 0; row < 2; ++row)
	{
		const QRect cell = view.visualRect(model.index(row, 10));
		const QPoint corner = delegate->iconPosition(cell);
		const double ratio = image.devicePixelRatio();
		// The grabbed image is measured in device pixels but the cell rectangle in logical ones,
		// so the point is scaled. With a ratio of 2, a point at (10, 20) is sampled at (20, 40).
		const QPoint inside = (corner + QPoint(4, 4)) * ratio;
		EXPECT_TRUE(sameColour(image, inside, row == 0 ? visible : hidden)) << row;
		// Left of the icon the cell is background.
		const QPoint before = (corner - QPoint(2, -4)) * ratio;
		EXPECT_FALSE(sameColour(image, before, visible) || sameColour(image, before, hidden)) << row;
	}
	// The icon starts three eighths of its width right of the cell's edge, centred vertically.
	const QRect cell(100, 10, 80, 36);
	// The terms fit an icon 24 wide and high: 9 is three eighths of it and 12 is half. QRect's
	// bottom is inclusive, 10 + 36 - 1 = 45, so the middle is 55 / 2 = 27 in whole numbers and the
	// icon starts at (109, 15).
	EXPECT_EQ(delegate->iconPosition(cell), QPoint(100 + 9, (10 + 45) / 2 - 12));
}
