// The collection editor panel offscreen: its three sections, how the focus follows the table and
// the collection, Remove, the orientation editors, and the algorithm that carries the collection.
#include "EditorTestSupport.h"

#include "collection_editor/ASCAlgorithm.h"
#include "collection_editor/ASCAlgorithmController.h"
#include "collection_editor/ASCTableModel.h"
#include "collection_editor/TableModelGroup.h"

#include "host/core/ApplicationController.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/Spline.h"
#include "host/gui/ControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <QAbstractItemModelTester>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>

using namespace Talvenor;
using namespace EditorTest;

namespace {

// Five structures "A" to "E", each with two keypoints, a mesh and a spline.
std::unique_ptr<GenericASC> fiveStructures()
{
	auto collection = collectionOf({"A", "B", "C", "D", "E"});
	for (int i = 0; i < 5; ++i)
	{
		// The index goes into the coordinates so that the structures differ. Structure 2, for
		// example, gets k1 (2, 1, 2), k2 (-3, 2, 0.5), the vertices (2, 0, 0), (0, 3.5, 0) and (0,
		// 0, -2), and the spline points (1, 2, 3) and (2, -1, 7).
		AnatomicalStructure& s = *collection->anatomicalStructure(i);
		s.keypoints()["k1"] = Eigen::Vector3d(i, 1, 2);
		s.keypoints()["k2"] = Eigen::Vector3d(-3, i, 0.5);
		auto mesh = std::make_unique<Mesh>();
		mesh->addVertex(Eigen::Vector3d(i, 0, 0));
		mesh->addVertex(Eigen::Vector3d(0, i + 1.5, 0));
		mesh->addVertex(Eigen::Vector3d(0, 0, -i));
		s.meshes().set("m", std::move(mesh));
		s.splines().set("c", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(i, -1, 7)}));
	}
	return collection;
}

// Every point of the structure's keypoints, mesh vertices and spline control points, in order.
std::vector<Eigen::Vector3d> points(const AnatomicalStructure& s)
{
	// A structure from fiveStructures() gives seven points: two keypoints, three vertices, two
	// control points. Lists taken before and after a move are compared index by index, so the
	// order must stay the same between calls.
	std::vector<Eigen::Vector3d> out;
	for (const auto& [key, entry] : s.keypoints())
		out.push_back(entry.value());
	// The entries "m" and "c" have to exist and hold an object, because both are dereferenced
	// here.
	const Mesh& mesh = *s.meshes()["m"].value();
	// Vertices are in the mesh's own coordinates.
	for (int v = 0; v < mesh.numberOfVertices(); ++v)
		out.push_back((mesh.matrixToWorld() * mesh.vertex(v).homogeneous()).head<3>());
	for (const Eigen::Vector3d& p : s.splines()["c"].value()->points())
		out.push_back(p);
	return out;
}

struct Panel
{
	// Application, display and decorator are handed over ahead of init(). show() is needed because
	// the tests ask isVisible() of boxes inside the panel, and Qt answers true for a child only
	// when its ancestors are shown as well.
	explicit Panel(std::unique_ptr<GenericASC> owned)
		: collection(std::move(owned))
		, algorithm(*collection)
		, controller(&algorithm)
	{
		controller.setApplication(&application);
		controller.setDisplay(&display);
		controller.setDecorator(&decorator);
		controller.init();
		controller.resize(900, 900);
		controller.show();
	}

	QStringList tabTexts(const QTabWidget* tabs) const
	{
		QStringList out;
		for (int i = 0; i < tabs->count(); ++i)
			out << tabs->tabText(i);
		return out;
	}

	void selectRows(const std::vector<int>& rows, QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect)
	{
		// The rows are gathered in one QItemSelection and applied with a single select(), so the
		// selection model reports them together and not row by row. The default flags replace the
		// former selection; Deselect takes the given rows out of it.
		QItemSelection selection;
		for (int row : rows)
			selection.select(controller.structureModel()->index(row, 0), controller.structureModel()->index(row, 10));
		controller.structureTable()->selectionModel()->select(selection, flags);
	}

	QMenu* openStructureMenu(int row)
	{
		QTableView* table = controller.structureTable();
		// The signal is emitted by hand in place of a right click, at the centre of the row's cell
		// in column 1.
		emit table->customContextMenuRequested(table->visualRect(controller.structureModel()->index(row, 1)).center());
		// Menus opened earlier may still be children of the table. Qt appends new children at the
		// end, so the last one is the menu just opened; null means that the table has no menu at
		// all.
		auto menus = table->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
		return menus.isEmpty() ? nullptr : menus.back();
	}

	// The order of the members matters: the algorithm is built on the collection and the
	// controller on the algorithm. Destruction runs backwards, so the controller goes first and
	// the display outlives it.
	ApplicationController application;
	DisplayWidgetMulti display;
	DefaultControllerDecorator decorator;
	std::unique_ptr<GenericASC> collection;
	ASCAlgorithm algorithm;
	ASCAlgorithmController controller;
};

// Both tab widgets must show these texts in this order. The tests also rely on "Meshes" being page
// 0.
const QStringList storeTabs{"Meshes", "Point clouds", "Keypoints", "Splines", "Images", "Planes", "Graphs", "Orientation"};

}

TEST(ASCAlgorithm, AcceptsExactlyOneCollectionAndShowsItsStructuresWhileItLives)
{
	application();
	GenericASC a, b;
	a.addAnatomicalStructure("x", std::make_unique<GenericAnatomicalStructure>());
	SharedImageSet images;
	struct Case
	{
		std::vector<Data*> items;
		bool accepted;
	};
	// Other data beside the collection does no harm, as with the image set in the second case; no
	// collection or two of them are refused.
	const Case cases[] = {{{}, false}, {{&a, &images}, true}, {{&images}, false}, {{&a, &b}, false}};
	for (const Case& c : cases)
	{
		DataList list;
		for (Data* item : c.items)
			list.add(item);
		// With a null output pointer the call just answers; with a pointer it also makes the
		// algorithm.
		EXPECT_EQ(ASCAlgorithm::createCompatible(list, nullptr), c.accepted);
		Algorithm* made = nullptr;
		EXPECT_EQ(ASCAlgorithm::createCompatible(list, &made), c.accepted);
		// Ownership is taken at once, so an algorithm that was made ends with this turn of the
		// loop. For a refused list the pointer stays null.
		std::unique_ptr<Algorithm> owned(made);
		EXPECT_EQ(made != nullptr, c.accepted);
	}

	{
		// The collection offers its structures as children for as long as this algorithm exists.
		// The block ends its life, and the check behind the block expects the children to be
		// switched off again.
		ASCAlgorithm algorithm(a);
		EXPECT_TRUE(a.childrenEnabled());
		EXPECT_EQ(a.children().size(), 1);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
	}
	EXPECT_FALSE(a.childrenEnabled());

	// A collection deleted first is left alone.
	auto gone = std::make_unique<GenericASC>();
	auto algorithm = std::make_unique<ASCAlgorithm>(*gone);
	gone.reset();
	EXPECT_EQ(algorithm->collection(), nullptr);
	// Runs the destructor while the collection is already gone; it must not try to switch off the
	// children of a deleted object.
	algorithm.reset();
}

TEST(ASCAlgorithmController, EmptyCollectionOpensWithGlobalDataOnly)
{
	// Qt needs the application object before the first widget is made, so this call stands ahead
	// of the panel.
	application();
	Panel panel(collectionOf({}));
	ASCAlgorithmController& c = panel.controller;
	EXPECT_TRUE(panel.decorator.isResizable());
	EXPECT_EQ(c.globalBox()->title(), "Global data");
	// Without structures the global section starts open and the structures section closed. With
	// structures it is the other way round, as the next test checks.
	EXPECT_TRUE(c.globalBox()->isChecked());
	EXPECT_EQ(c.structuresBox()->title(), "Structures");
	EXPECT_FALSE(c.structuresBox()->isChecked());
	EXPECT_FALSE(c.focusBox()->isVisible());
	EXPECT_EQ(panel.tabTexts(c.globalTabs()), storeTabs);
	EXPECT_EQ(panel.tabTexts(c.focusTabs()), storeTabs);
	EXPECT_EQ(c.focusTables().meshes->rowCount(), 0);
	// No focus means no store behind the focus tables, whereas the global tables are bound to the
	// collection's own stores from the start.
	EXPECT_EQ(c.focusTables().meshes->store(), nullptr);
	EXPECT_EQ(c.globalTables().keypoints->store(), &panel.collection->keypoints());

	// An unbound focus table opens no row menu; the bound global one does.
	auto* focusMeshes = static_cast<QTableView*>(c.focusTabs()->widget(0));
	emit focusMeshes->customContextMenuRequested(QPoint(5, 5));
	EXPECT_TRUE(focusMeshes->findChildren<QMenu*>().isEmpty());
	auto* globalMeshes = static_cast<QTableView*>(c.globalTabs()->widget(0));
	emit globalMeshes->customContextMenuRequested(QPoint(5, 5));
	EXPECT_EQ(globalMeshes->findChildren<QMenu*>().size(), 1);
}

TEST(ASCAlgorithmController, FocusBoxFollowsTheFocusAndTheTableSelection)
{
	application();
	Panel panel(fiveStructures());
	ASCAlgorithmController& c = panel.controller;
	// Stays attached for the whole test and checks the model's consistency whenever it changes; in
	// Fatal mode a violation aborts the run.
	QAbstractItemModelTester tester(c.structureModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
	EXPECT_FALSE(c.globalBox()->isChecked());
	EXPECT_TRUE(c.structuresBox()->isChecked());
	EXPECT_FALSE(c.focusBox()->isVisible());

	// The focus counts from 0 and the title from 1, so focus 4 reads "5 of 5".
	panel.collection->setFocus(4);
	EXPECT_TRUE(c.focusBox()->isVisible());
	EXPECT_EQ(c.focusBox()->title(), "Focus structure: 5 of 5, Name: E");
	EXPECT_EQ(c.focusTables().keypoints->store(), &panel.collection->anatomicalStructure(4)->keypoints());
	EXPECT_TRUE(c.structureTable()->selectionModel()->isRowSelected(4, QModelIndex()));
	// Taken just before the selection changes, so that the higher count afterwards can be put down
	// to the selection.
	const int repaints = panel.display.updateCount();
	// The other direction: a row selected in the table becomes the focus of the collection, here
	// 2, which the title shows as "3 of 5".
	panel.selectRows({2});
	EXPECT_EQ(panel.collection->focus(), 2);
	EXPECT_GT(panel.display.updateCount(), repaints);
	EXPECT_EQ(c.focusBox()->title(), "Focus structure: 3 of 5, Name: C");
	panel.collection->setFocus(4);
	c.structureTable()->scrollToTop();
	saveForPerson(c.grab().toImage(), "editor_panel.png");

	// Several rows newly selected at once: the first of them; deselecting keeps the focus.
	panel.selectRows({1, 3});
	EXPECT_EQ(panel.collection->focus(), 1);
	// Row 3 is still selected after this, yet the focus stays at 1: rows leaving the selection do
	// not move it to one that remains.
	panel.selectRows({1}, QItemSelectionModel::Deselect);
	EXPECT_EQ(panel.collection->focus(), 1);
	c.structureTable()->selectionModel()->clearSelection();
	EXPECT_EQ(panel.collection->focus(), 1);

	// A focus outside the collection hides the box and unbinds the tables.
	panel.collection->setFocus(-1);
	EXPECT_FALSE(c.focusBox()->isVisible());
	EXPECT_EQ(c.focusTables().meshes->store(), nullptr);

	// Structures taken out elsewhere: the title counts again, the tables never keep their stores.
	panel.collection->setFocus(4);
	// The taken structure is kept alive during the next checks, so a store pointer left behind
	// would show up as not null. Then it is destroyed, and grab() paints the panel to prove that
	// no table still reads from it.
	auto taken = panel.collection->takeAnatomicalStructure(panel.collection->anatomicalStructure(4));
	EXPECT_EQ(c.focusTables().meshes->store(), nullptr);
	EXPECT_FALSE(c.focusBox()->isVisible());
	taken.reset();
	c.grab();
	panel.collection->setFocus(3);
	EXPECT_EQ(c.focusBox()->title(), "Focus structure: 4 of 4, Name: D");
}

TEST(ASCAlgorithmController, RemoveTakesTheRowsSelectedWhenTheMenuOpened)
{
	application();
	Panel panel(fiveStructures());
	ASCAlgorithmController& c = panel.controller;
	QSignalSpy resets(c.structureModel(), &QAbstractItemModel::modelReset);
	panel.collection->setFocus(0);
	// The menu is opened on row 3 while rows 0 and 1 are selected, and the selection then moves to
	// row 3. Remove must still take A and B, leaving C, D and E. Reading the selection at the
	// trigger would remove D alone and leave four structures.
	panel.selectRows({0, 1});
	QMenu* menu = panel.openStructureMenu(3);
	ASSERT_NE(menu, nullptr);
	EXPECT_EQ(menu->actions().front()->text(), "Remove");
	panel.selectRows({3});
	menu->actions().front()->trigger();
	ASSERT_EQ(panel.collection->numAnatomicalStructures(), 3);
	EXPECT_EQ(panel.collection->anatomicalStructure(0)->identifier(), "C");
	EXPECT_GE(resets.count(), 1);

	// The focused last structure: the focus moves to the new last one.
	panel.collection->setFocus(2);
	panel.selectRows({2});
	panel.openStructureMenu(2)->actions().front()->trigger();
	EXPECT_EQ(panel.collection->numAnatomicalStructures(), 2);
	EXPECT_EQ(panel.collection->focus(), 1);
	EXPECT_EQ(c.focusBox()->title(), "Focus structure: 2 of 2, Name: D");
	EXPECT_EQ(c.focusTables().meshes->store(), &panel.collection->anatomicalStructure(1)->meshes());

	// Everything: no focus, no box.
	panel.selectRows({0, 1});
	panel.openStructureMenu(0)->actions().front()->trigger();
	EXPECT_EQ(panel.collection->numAnatomicalStructures(), 0);
	EXPECT_EQ(panel.collection->focus(), -1);
	EXPECT_FALSE(c.focusBox()->isVisible());
	EXPECT_EQ(c.structureModel()->rowCount(), 0);

	// Below the last row no menu opens.
	const int menus = c.structureTable()->findChildren<QMenu*>().size();
	emit c.structureTable()->customContextMenuRequested(QPoint(5, 200));
	EXPECT_EQ(c.structureTable()->findChildren<QMenu*>().size(), menus);
}

TEST(ASCAlgorithmController, OrientationEditorsMoveTheFocusedStructureOrTheWholeCollection)
{
	application();
	Panel panel(fiveStructures());
	ASCAlgorithmController& c = panel.controller;
	panel.collection->setFocus(2);
	std::vector<std::vector<Eigen::Vector3d>> before;
	for (int i = 0; i < 5; ++i)
		before.push_back(points(*panel.collection->anatomicalStructure(i)));
	int changes = 0;
	// Connected after the focus was set, so that the count holds just what the editor causes.
	panel.collection->signalChanged.connect([&] { ++changes; });

	// The rightmost factor acts first: a quarter turn about z, then a shift by 10 along x. A point
	// (x, y, z) goes to (10 - y, x, z); k1 of structure 2 goes from (2, 1, 2) to (9, 2, 2).
	Eigen::Affine3d move = Eigen::Translation3d(10, 0, 0) * Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ());
	const Eigen::Matrix4d matrix = move.matrix();
	c.focusOrientation()->enterMatrix(matrix);
	EXPECT_EQ(changes, 1);
	auto expectMoved = [&](int structure, bool moved) {
		const auto now = points(*panel.collection->anatomicalStructure(structure));
		ASSERT_EQ(now.size(), before[structure].size());
		for (std::size_t p = 0; p < now.size(); ++p)
		{
			const Eigen::Vector3d& b = before[structure][p];
			const Eigen::Vector3d expected = moved ? Eigen::Vector3d(10 - b.y(), b.x(), b.z()) : b;
			// A tolerance is needed because the cosine of M_PI / 2 is not exactly zero in floating
			// point.
			EXPECT_LE((now[p] - expected).norm(), 1e-12) << structure << "/" << p;
		}
	};
	// The four structures without the focus must keep their points.
	for (int i = 0; i < 5; ++i)
		expectMoved(i, i == 2);
	EXPECT_TRUE(c.focusOrientation()->matrix().isApprox(matrix));

	// The global editor moves all five and says nothing of the panel's own.
	Panel fresh(fiveStructures());
	for (int i = 0; i < 5; ++i)
		before[i] = points(*fresh.collection->anatomicalStructure(i));
	int globalChanges = 0;
	fresh.collection->signalChanged.connect([&] { ++globalChanges; });
	fresh.controller.globalOrientation()->enterMatrix(matrix);
	// The focus editor raised signalChanged once for the same matrix; the global editor must not
	// raise it.
	EXPECT_EQ(globalChanges, 0);
	for (int i = 0; i < 5; ++i)
	{
		const auto now = points(*fresh.collection->anatomicalStructure(i));
		for (std::size_t p = 0; p < now.size(); ++p)
		{
			const Eigen::Vector3d& b = before[i][p];
			EXPECT_LE((now[p] - Eigen::Vector3d(10 - b.y(), b.x(), b.z())).norm(), 1e-12) << i << "/" << p;
		}
	}
	EXPECT_TRUE(fresh.controller.globalOrientation()->matrix().isApprox(fresh.collection->matrixToWorld()));

	// Without a focus the focus editor changes nothing.
	panel.collection->setFocus(-1);
	// Compared for exact equality below, since a matrix that is not applied cannot cause rounding.
	const auto still = points(*panel.collection->anatomicalStructure(0));
	c.focusOrientation()->enterMatrix(Eigen::Matrix4d::Identity() * 2);
	EXPECT_EQ(points(*panel.collection->anatomicalStructure(0)), still);
}

TEST(ASCAlgorithmController, OutlivesItsCollection)
{
	application();
	auto owned = fiveStructures();
	GenericASC* collection = owned.get();
	auto algorithm = std::make_unique<ASCAlgorithm>(*collection);
	ASCAlgorithmController controller(algorithm.get());
	// Neither application, display nor decorator was set here, so init() has to manage without
	// them.
	controller.init();
	// With a focus set, the focus tables are bound as well as the global ones, so both kinds have
	// a store to let go of when the collection is deleted.
	collection->setFocus(1);
	controller.show();
	owned.reset();
	EXPECT_EQ(controller.structureModel()->rowCount(), 0);
	EXPECT_EQ(controller.focusTables().meshes->store(), nullptr);
	EXPECT_EQ(controller.globalTables().meshes->store(), nullptr);
	controller.grab();
	// The algorithm ends ahead of the controller, whose destructor at the end of the test then has
	// to cope with that.
	algorithm.reset();

	// Without an algorithm the panel stays empty.
	ASCAlgorithmController empty(nullptr);
	// With a null algorithm init() creates neither model nor boxes. Code that uses these accessors
	// must expect null in this state.
	empty.init();
	EXPECT_EQ(empty.structureModel(), nullptr);
	EXPECT_EQ(empty.focusBox(), nullptr);
	empty.grab();
}
