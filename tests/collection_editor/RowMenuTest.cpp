// The row menus of the store tables: which entries each kind of store offers on and beside a row,
// and what each action does to the store, the annotations, the data model and the views.
#include "EditorTestSupport.h"

#include "collection_editor/KeyValueStoreTableModel.h"

#include "host/core/AnnotationModel.h"
#include "host/core/DataModel.h"
#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gl/Interactive.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>

using namespace Talvenor;
using namespace EditorTest;
using internal::KeyValueStoreTableModel;

namespace {

std::unique_ptr<Mesh> triangleAt(double x)
{
	// Three vertices without a face are enough, as the tests ask only for the number of vertices
	// and for the identity of the mesh.
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex(Eigen::Vector3d(x, 0, 0));
	mesh->addVertex(Eigen::Vector3d(x + 1, 0, 0));
	mesh->addVertex(Eigen::Vector3d(x, 1, 0));
	return mesh;
}

// A collection with one structure, the host's models and a display, and a shown table over one
// of the structure's stores; opens its row menus.
template <class T>
struct Table
{
	// The store is picked from structure 0, so the collection needs at least one structure. The
	// model gets the store as it is at this moment; tests that fill it later call setStore()
	// again.
	Table(KeyValueStore<T>& (*pick)(AnatomicalStructure&), std::unique_ptr<GenericASC> owned)
		: collection(std::move(owned))
		, store(pick(*collection->anatomicalStructure(0)))
		, model(&display, &store, collection.get(), nullptr)
		, tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal)
	{
		view.setModel(&model);
		view.resize(500, 300);
		view.show();
	}

	// The menu opened on the row (-1: below the last row).
	QMenu& open(int row)
	{
		// The height of 280 lies within the 300 pixels of the table but below the few rows the
		// tests use.
		const QPoint at = row < 0 ? QPoint(10, 280) : view.visualRect(model.index(row, 0)).center();
		// Called directly and not through the view's signal, which lets the test pass its own data
		// and annotation models.
		model.customMenuRequested(at, &view, &data, &annotations);
		// Earlier menus may still be children of the view, and the newest is the last. A menu must
		// exist even when it has no entries: tests read an empty list of texts from it.
		return *view.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).back();
	}

	// The order matters: the store is a reference into the collection, and the model uses the
	// display, the store and the collection. The view is destroyed first, while its model still
	// exists.
	DisplayWidgetMulti display;
	DataModel data;
	AnnotationModel annotations;
	std::unique_ptr<GenericASC> collection;
	KeyValueStore<T>& store;
	KeyValueStoreTableModel<T> model;
	QAbstractItemModelTester tester;
	QTableView view;
};

// These are plain functions because the constructor of Table takes a function pointer; the store
// type each returns has to match the T of the table.
KeyValueStore<std::unique_ptr<Mesh>>& meshesOf(AnatomicalStructure& s) { return s.meshes(); }
KeyValueStore<Eigen::Vector3d>& keypointsOf(AnatomicalStructure& s) { return s.keypoints(); }
KeyValueStore<Eigen::Vector4d>& planesOf(AnatomicalStructure& s) { return s.planes(); }
KeyValueStore<std::unique_ptr<SharedImageSet>>& imagesOf(AnatomicalStructure& s) { return s.images(); }
KeyValueStore<std::unique_ptr<Graph>>& graphsOf(AnatomicalStructure& s) { return s.graphs(); }
KeyValueStore<std::unique_ptr<Spline>>& splinesOf(AnatomicalStructure& s) { return s.splines(); }

void annotateMesh(Table<std::unique_ptr<Mesh>>& table, const std::string& name, double x, std::vector<std::unique_ptr<Mesh>>& keep)
{
	// GlMesh receives just a raw pointer, so the mesh is kept in a list of the caller. That list
	// must outlive the annotation and is therefore declared before the table.
	keep.push_back(triangleAt(x));
	auto annotation = std::make_unique<Interactive<GlMesh>>(new GlMesh(keep.back().get()), nullptr, true);
	annotation->setName(name);
	table.annotations.add(std::move(annotation), table.collection.get(), -1);
}

void annotatePoint(AnnotationModel& annotations, const Data* parent, const std::string& name, std::vector<Eigen::Vector3d> points)
{
	auto gl = new GlPoint();
	gl->setPoints(points);
	auto annotation = std::make_unique<Interactive<GlPoint>>(gl, nullptr, true);
	annotation->setName(name);
	annotations.add(std::move(annotation), parent, -1);
}

}

TEST(RowMenu, EntriesOnAndBesideRowsForEveryKindOfStore)
{
	application();
	std::vector<std::unique_ptr<Mesh>> sources;
	const QStringList meshRow{"Remove", "Inspect Properties", "Go To", "Show in Annotations", "Clone to Annotations"};

	Table<std::unique_ptr<Mesh>> meshes(&meshesOf, collectionOf({"s"}));
	meshes.store.set("bone", triangleAt(0));
	// The store was filled after the model had been built on it, so it is set again before a row
	// is opened.
	meshes.model.setStore(&meshes.store);
	// Without annotations there is nothing to add or replace from, so those entries are missing,
	// and beside the rows the menu is empty.
	EXPECT_EQ(texts(meshes.open(0)), meshRow);
	EXPECT_TRUE(texts(meshes.open(-1)).isEmpty());

	annotateMesh(meshes, "first", 5, sources);
	// A point cannot become the value of a mesh store, so it must not turn up in the submenus.
	annotatePoint(meshes.annotations, meshes.collection.get(), "a point", {Eigen::Vector3d::Zero()});
	annotateMesh(meshes, "second", 9, sources);
	// Annotations of other data items are not offered.
	annotateMesh(meshes, "elsewhere", 9, sources);
	meshes.annotations.add(std::make_unique<Interactive<GlMesh>>(new GlMesh(sources.back().get()), nullptr, true), nullptr);
	QMenu& beside = meshes.open(-1);
	EXPECT_EQ(texts(beside), QStringList{"Add from Annotations"});
	EXPECT_EQ(texts(*beside.actions().front()->menu()), (QStringList{"first", "second", "elsewhere"}));
	QMenu& onRow = meshes.open(0);
	// The two entries follow the five of the row. Beside a row there is no value to replace, so
	// there only the adding is offered.
	EXPECT_EQ(texts(onRow), (meshRow + QStringList{"Add from Annotations", "Replace Value from Annotations"}));
	EXPECT_EQ(texts(*action(onRow, "Replace Value from Annotations")->menu()), (QStringList{"first", "second", "elsewhere"}));
	for (QAction* entry : onRow.actions())
		EXPECT_TRUE(entry->shortcut().isEmpty());
	saveForPerson(onRow.grab().toImage(), "editor_row_menu.png");

	Table<Eigen::Vector4d> planes(&planesOf, collectionOf({"s"}));
	planes.store["p"] = Eigen::Vector4d(0, 0, 1, 0);
	planes.model.setStore(&planes.store);
	// A plane has neither a place to go to nor an annotation to be cloned to, which leaves the two
	// general entries.
	EXPECT_EQ(texts(planes.open(0)), (QStringList{"Remove", "Inspect Properties"}));
	EXPECT_TRUE(texts(planes.open(-1)).isEmpty());

	Table<Eigen::Vector3d> keypoints(&keypointsOf, collectionOf({"s"}));
	keypoints.store["k"] = Eigen::Vector3d(1, 2, 3);
	keypoints.model.setStore(&keypoints.store);
	// In contrast to a mesh, a keypoint can be cloned but not shown in the annotations.
	EXPECT_EQ(texts(keypoints.open(0)), (QStringList{"Remove", "Inspect Properties", "Go To", "Clone to Annotations"}));

	Table<std::unique_ptr<SharedImageSet>> images(&imagesOf, collectionOf({"s"}));
	images.store.set("ct", volume("inner"));
	images.model.setStore(&images.store);
	// Images take their sources from the data model and not from the annotations. The graph in it
	// is skipped for its type, and "inner" is not listed because it is in the store alone.
	images.data.add(volume("outside"));
	images.data.add(std::make_unique<Graph>(), "a graph");
	EXPECT_EQ(texts(images.open(0)), (QStringList{"Remove", "Inspect Properties", "Go To", "Clone to Data", "Add from Data",
												  "Replace Value from Data"}));
	EXPECT_EQ(texts(*action(images.open(-1), "Add from Data")->menu()), QStringList{"outside"});

	Table<std::unique_ptr<Graph>> graphs(&graphsOf, collectionOf({"s"}));
	EXPECT_TRUE(texts(graphs.open(-1)).isEmpty());
}

TEST(RowMenu, RemoveTakesTheEntryAndTheAnnotationsDrawingIt)
{
	application();
	Table<std::unique_ptr<Mesh>> table(&meshesOf, collectionOf({"s"}));
	table.store.set("bone", triangleAt(0));
	table.model.setStore(&table.store);

	// Show draws the mesh of the store itself; Clone first puts a copy into the data model and
	// draws that. Two annotations but one data item are the result.
	action(table.open(0), "Show in Annotations")->trigger();
	action(table.open(0), "Clone to Annotations")->trigger();
	ASSERT_EQ(table.annotations.size(), 2);
	ASSERT_EQ(table.data.size(), 1);
	auto annotations = table.annotations.getAnnotations(table.collection.get(), true);
	EXPECT_EQ(annotations[0]->name(), "bone");
	EXPECT_EQ(annotations[1]->name(), "bone");
	// The casts and the names rely on the order of the two triggers above: the annotation showing
	// the store's mesh comes first, then the clone.
	auto* shown = static_cast<Interactive<GlMesh>*>(annotations[0]);
	auto* cloned = static_cast<Interactive<GlMesh>*>(annotations[1]);
	EXPECT_EQ(shown->object()->mesh(), table.store["bone"].value().get());
	EXPECT_EQ(cloned->object()->mesh(), table.data.get(0));

	// Created after the two actions, so that it counts the resets of Remove alone; there must be
	// exactly one.
	QSignalSpy resets(&table.model, &QAbstractItemModel::modelReset);
	action(table.open(0), "Remove")->trigger();
	EXPECT_EQ(resets.count(), 1);
	EXPECT_EQ(table.model.rowCount(), 0);
	// The annotation of the store's own mesh went with it; the clone draws its own copy.
	ASSERT_EQ(table.annotations.size(), 1);
	// Compared by address, then its mesh is read: the copy belongs to the data model and must
	// survive the removal of the original.
	EXPECT_EQ(table.annotations.getAnnotations(table.collection.get(), true).front(), cloned);
	EXPECT_EQ(cloned->object()->mesh()->numberOfVertices(), 3);
}

TEST(RowMenu, ClonesGoToAndInspect)
{
	application();
	Table<Eigen::Vector3d> keypoints(&keypointsOf, collectionOf({"s"}));
	keypoints.store["Talvenor.Position"] = Eigen::Vector3d(1, 2, 3);
	keypoints.model.setStore(&keypoints.store);
	action(keypoints.open(0), "Clone to Annotations")->trigger();
	// A cloned point lives in its annotation, so no data item is made, unlike for a mesh.
	EXPECT_EQ(keypoints.data.size(), 0);
	ASSERT_EQ(keypoints.annotations.size(), 1);
	auto* point = static_cast<Interactive<GlPoint>*>(keypoints.annotations.getAnnotations(keypoints.collection.get()).front());
	EXPECT_EQ(point->name(), "Talvenor.Position");
	EXPECT_EQ(point->object()->point(), Eigen::Vector3d(1, 2, 3));
	action(keypoints.open(0), "Go To")->trigger();
	// Go To works through the display handed to the model; before the action its centre may be
	// unset.
	ASSERT_TRUE(keypoints.display.centre().has_value());
	EXPECT_EQ(*keypoints.display.centre(), Eigen::Vector3d(1, 2, 3));

	// The box is placed half the menu's width right of its left edge and 10 below its top.
	QMenu& menu = keypoints.open(0);
	action(menu, "Inspect Properties")->trigger();
	ExpandableGroupBox* box = keypoints.model.entryPropertiesBox();
	EXPECT_TRUE(box->isVisible());
	EXPECT_EQ(box->title(), "Inspect Properties of \"Talvenor.Position\"");
	// A menu at (40, 60) and 200 wide, for example, would put the box at (140, 70).
	EXPECT_EQ(box->pos(), QPoint(menu.geometry().x() + menu.geometry().width() / 2, menu.geometry().y() + 10));
	EXPECT_EQ(keypoints.model.inspectedKey(), "Talvenor.Position");

	Table<std::unique_ptr<SharedImageSet>> images(&imagesOf, collectionOf({"s"}));
	images.store.set("Talvenor.Segmentation", volume("labels"));
	images.model.setStore(&images.store);
	action(images.open(0), "Clone to Data")->trigger();
	ASSERT_EQ(images.data.size(), 1);
	EXPECT_EQ(images.data.get(0)->name(), "Talvenor.Segmentation");
	// The clone has the key as its name but must be an object of its own, not the one in the
	// store.
	EXPECT_NE(images.data.get(0), images.store["Talvenor.Segmentation"].value().get());
	action(images.open(0), "Go To")->trigger();
	ASSERT_TRUE(images.display.centre().has_value());
	// An image set has no single position, so Go To uses the centre of its bounds.
	EXPECT_TRUE(images.display.centre()->isApprox(images.store["Talvenor.Segmentation"].value()->bounds().center()));

	Table<std::unique_ptr<Spline>> splines(&splinesOf, collectionOf({"s"}));
	splines.store.set("curve", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)}));
	splines.model.setStore(&splines.store);
	action(splines.open(0), "Clone to Annotations")->trigger();
	// A spline behaves like a point here: an annotation, but no data item.
	EXPECT_EQ(splines.annotations.size(), 1);
	EXPECT_EQ(splines.data.size(), 0);
}

TEST(RowMenu, AddAndReplaceFromAnnotations)
{
	application();
	Table<Eigen::Vector3d> table(&keypointsOf, collectionOf({"s"}));
	table.store["a"] = Eigen::Vector3d(1, 1, 1);
	// The attribute is there to show that a new value leaves the attributes of the entry alone.
	table.store["a"].modify([](Properties& attributes) { attributes.setParam("colour", "red"); });
	table.model.setStore(&table.store);
	const Data* parent = table.collection.get();
	// The submenu lists the annotations in this order, which gives the source numbers 0 to 4 in
	// the cases. They cover an existing key, a name with blanks around it, a point annotation
	// without points, a blank name and a coordinate that is not a number.
	annotatePoint(table.annotations, parent, "a", {Eigen::Vector3d(5, 5, 5)});
	annotatePoint(table.annotations, parent, " new ", {Eigen::Vector3d(6, 6, 6)});
	annotatePoint(table.annotations, parent, "empty", {});
	annotatePoint(table.annotations, parent, "  ", {Eigen::Vector3d(7, 7, 7)});
	annotatePoint(table.annotations, parent, "invalid", {Eigen::Vector3d(std::nan(""), 0, 0)});
	std::vector<std::string> heard;
	// Connected after "a" was stored, so its creation is not heard.
	table.store.signalEntryAdded.connect([&](const std::string& key, auto&) { heard.push_back("added " + key); });
	table.store.signalEntryChanged.connect([&](const std::string& key, auto, auto&) { heard.push_back("changed " + key); });
	QSignalSpy resets(&table.model, &QAbstractItemModel::modelReset);

	struct Case
	{
		bool replace;
		int source;
		std::vector<std::string> events;
		int resets;
		std::set<std::string> keys;
	};
	// Adding under the existing key "a" overwrites its value. " new " is stored as "new". No point
	// and a blank name change nothing and cause no reset; the invalid point causes a reset but
	// reaches the store neither as entry nor as event. Replace ignores the source's name and
	// writes to the key of the row.
	const Case cases[] = {
		{false, 0, {"changed a"}, 1, {"a"}},
		{false, 1, {"added new"}, 1, {"a", "new"}},
		{false, 2, {}, 0, {"a", "new"}},
		{false, 3, {}, 0, {"a", "new"}},
		{false, 4, {}, 1, {"a", "new"}},
		{true, 1, {"changed a"}, 1, {"a", "new"}},
	};
	// The cases build on each other, since the store is not set back: "new" from the second case
	// is still among the keys of the later ones. Only the recorded events and resets are cleared.
	for (const Case& c : cases)
	{
		heard.clear();
		resets.clear();
		Log::CaptureSink log;
		// Row 0 is "a" in each case, also after "new" has joined it.
		QMenu& menu = table.open(0);
		QMenu* submenu = action(menu, c.replace ? "Replace Value from Annotations" : "Add from Annotations")->menu();
		submenu->actions()[c.source]->trigger();
		EXPECT_EQ(heard, c.events) << c.source;
		EXPECT_EQ(resets.count(), c.resets) << c.source;
		EXPECT_EQ(table.store.keys(), c.keys) << c.source;
		// Checks both ways: the message has to appear for the blank name and must be absent for
		// the other sources.
		EXPECT_EQ(log.contains(4, "KeyValueStoreTableModel", "Key must be non-empty."), c.source == 3) << c.source;
	}
	// The first case had set (5, 5, 5); the last one replaced it with the point of " new ". The
	// attribute has outlasted both writes.
	EXPECT_EQ(table.store["a"].value(), Eigen::Vector3d(6, 6, 6));
	EXPECT_EQ(table.store["a"].attributes().param<std::string>("colour"), std::optional<std::string>("red"));
}

TEST(RowMenu, ActionsOfAMenuOpenedOnAnotherStoreDoNothing)
{
	application();
	Table<std::unique_ptr<Mesh>> table(&meshesOf, collectionOf({"s", "t"}));
	table.store.set("bone", triangleAt(0));
	auto& other = table.collection->anatomicalStructure(1)->meshes();
	// The same key in both stores means that the key alone cannot tell the action that the table
	// has changed its store.
	other.set("bone", triangleAt(1));
	table.model.setStore(&table.store);
	QMenu& menu = table.open(0);
	// The menu belongs to the first store while the model now shows the second. Remove must hit
	// neither: not the store it was opened on, nor the entry of the same name that is shown now.
	table.model.setStore(&other);
	action(menu, "Remove")->trigger();
	EXPECT_TRUE(table.store.has("bone"));
	EXPECT_TRUE(other.has("bone"));
}
