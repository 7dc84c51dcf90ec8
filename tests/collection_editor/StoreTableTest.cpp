// The store tables: cells of the seven kinds of store, renames and their refusals, the
// visibility column, the entry properties box and how the model follows its store.
#include "EditorTestSupport.h"

#include "collection_editor/IsNoneOf.h"
#include "collection_editor/KeyValueStoreTableModel.h"
#include "collections/SimplifyKey.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gui/ExpandableGroupBox.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QCheckBox>
#include <QSignalSpy>

using namespace Talvenor;
using namespace EditorTest;
using internal::KeyValueStoreTableModel;

namespace {

using KeypointModel = KeyValueStoreTableModel<Eigen::Vector3d>;

// Records the store's signals and the model's resets in the order they come.
struct Recorder : SignalReceiver
{
	// Being a template, the constructor takes a store of any value type. Signals sent before it
	// runs are not recorded, so tests fill the store first and build the recorder last.
	template <class T>
	Recorder(KeyValueStore<T>& store, QAbstractItemModel& model, AnatomicalStructureCollection* collection = nullptr)
	{
		store.signalEntryRemoved.connect(this, [this](const std::string& key, auto) { events.push_back("removed " + key); });
		store.signalEntryAdded.connect(this, [this](const std::string& key, auto&) { events.push_back("added " + key); });
		store.signalEntryChanged.connect(this, [this](const std::string& key, auto, auto&) { events.push_back("changed " + key); });
		// This connection has no context object, so Qt does not drop it when the recorder dies;
		// the model must not reset after that.
		QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { events.push_back("reset"); });
		// Without a collection, its signal is never recorded, and a list of events then proves
		// nothing about it.
		if (collection)
			collection->signalChanged.connect(this, [this] { events.push_back("collection changed"); });
	}
	// One text per signal, such as "removed a" or "reset"; tests clear the list between steps.
	std::vector<std::string> events;
};

// The "hidden" editor of the form the box shows now (a replaced form is deleted later).
QCheckBox* hiddenEditor(const KeyValueStoreTableModel<Eigen::Vector3d>& model)
{
	// No event loop runs between the steps of a test, so a form given to deleteLater() would still
	// be a child of the widget, and findChild() could return its stale checkbox. Sending the
	// pending deletions first leaves the current form.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	return model.entryPropertiesWidget()->findChild<QCheckBox*>("hidden");
}

// Row and column are not checked here, so tests can also use it to ask for cells outside the
// table.
QVariant cell(const QAbstractItemModel& model, int row, int column, int role = Qt::DisplayRole)
{
	return model.data(model.index(row, column), role);
}

}

// A null store is a valid state: the three columns stay, there are no rows, and the box exists but
// is hidden.
TEST(KeyValueStoreTableModel, UnboundModelHasNoRowsAndRefusesEdits)
{
	application();
	KeypointModel model(nullptr, nullptr, nullptr, nullptr);
	// In Fatal mode the tester aborts the run as soon as the model breaks the rules of Qt's item
	// models, so it checks the model without an expectation of its own.
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
	EXPECT_EQ(model.rowCount(), 0);
	EXPECT_EQ(model.columnCount(), 3);
	for (int column = 0; column < 3; ++column)
		EXPECT_FALSE(model.setData(model.index(0, column), "x", Qt::EditRole));
	EXPECT_FALSE(model.entryPropertiesBox()->isVisible());
}

TEST(KeyValueStoreTableModel, HeaderAndFlags)
{
	application();
	KeyValueStore<Eigen::Vector3d> store;
	store["a"] = Eigen::Vector3d(1, 2, 3);
	KeypointModel model(nullptr, &store, nullptr, nullptr);
	const char* const texts[] = {"Key", "Value", "Visibility"};
	for (int section = 0; section < 3; ++section)
	{
		// A QVariant made from a C string holds a QString, so this compares texts and not
		// pointers.
		EXPECT_EQ(model.headerData(section, Qt::Horizontal, Qt::DisplayRole), QVariant(texts[section]));
		EXPECT_FALSE(model.headerData(section, Qt::Vertical, Qt::DisplayRole).isValid());
		EXPECT_FALSE(model.headerData(section, Qt::Horizontal, Qt::ToolTipRole).isValid());
	}
	EXPECT_FALSE(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).isValid());
	// The flag lets a view open its editor on a key. The visibility column lacks it although
	// setData() accepts a value there, as the VisibilityColumn test shows.
	EXPECT_TRUE(model.flags(model.index(0, 0)).testFlag(Qt::ItemIsEditable));
	EXPECT_FALSE(model.flags(model.index(0, 1)).testFlag(Qt::ItemIsEditable));
	EXPECT_FALSE(model.flags(model.index(0, 2)).testFlag(Qt::ItemIsEditable));
}

TEST(KeyValueStoreTableModel, ValueTextsOfEveryKindOfStore)
{
	application();
	// The collection owns the structure and its stores, so it is declared before the models that
	// point into them and is destroyed after them.
	auto collection = collectionOf({"s"});
	AnatomicalStructure& s = *collection->anatomicalStructure(0);
	s.keypoints()["a"] = Eigen::Vector3d(1.5, 2, -3);
	s.keypoints()["b"] = Eigen::Vector3d(12.345, -0.5, 100);
	s.planes()["p"] = Eigen::Vector4d(0, 0, 1, -42.5);
	// Rows follow the sorted keys: "one" is row 0 with one point and "three" is row 1 with three.
	s.splines().set("one", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0)}));
	s.splines().set("three", std::make_unique<Spline>(Spline::Points(3, Eigen::Vector3d(1, 1, 1))));
	s.meshes().set("m", std::make_unique<Mesh>());
	s.pointClouds().set("c", std::make_unique<PointCloud>());
	s.graphs().set("g", std::make_unique<Graph>());
	s.images().set("i", std::make_unique<SharedImageSet>());

	KeyValueStoreTableModel<Eigen::Vector3d> keypoints(nullptr, &s.keypoints(), collection.get(), nullptr);
	KeyValueStoreTableModel<Eigen::Vector4d> planes(nullptr, &s.planes(), collection.get(), nullptr);
	KeyValueStoreTableModel<std::unique_ptr<Spline>> splines(nullptr, &s.splines(), collection.get(), nullptr);
	KeyValueStoreTableModel<std::unique_ptr<Mesh>> meshes(nullptr, &s.meshes(), collection.get(), nullptr);
	KeyValueStoreTableModel<std::unique_ptr<PointCloud>> clouds(nullptr, &s.pointClouds(), collection.get(), nullptr);
	KeyValueStoreTableModel<std::unique_ptr<Graph>> graphs(nullptr, &s.graphs(), collection.get(), nullptr);
	KeyValueStoreTableModel<std::unique_ptr<SharedImageSet>> images(nullptr, &s.images(), collection.get(), nullptr);

	struct Case
	{
		const QAbstractItemModel* model;
		int row;
		QString text;
	};
	// Numbers are padded to the widest one in the same cell, with three blanks between them and
	// one at either end. In the second keypoint 12.345 is shortened to 12.3, the widest text has
	// four characters, and 100 is padded to " 100". In the plane "-42.5" sets a width of five, so
	// the first 0 follows five blanks.
	const Case cases[] = {
		{&keypoints, 0, " 1.5     2    -3 "},
		{&keypoints, 1, " 12.3   -0.5    100 "},
		{&planes, 0, "     0       0       1   -42.5 "},
		{&splines, 0, "Spline with 1 points"},
		{&splines, 1, "Spline with 3 points"},
		{&meshes, 0, ""},
		{&clouds, 0, ""},
		{&graphs, 0, ""},
		{&images, 0, ""},
	};
	for (const Case& c : cases)
	{
		QAbstractItemModelTester tester(const_cast<QAbstractItemModel*>(c.model), QAbstractItemModelTester::FailureReportingMode::Fatal);
		for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
		{
			// An invalid variant also converts to an empty string, so the validity check is what
			// tells the empty text of meshes, point clouds, graphs and images from no answer at
			// all.
			const QVariant value = cell(*c.model, c.row, 1, role);
			EXPECT_TRUE(value.isValid()) << c.text.toStdString();
			EXPECT_EQ(value.toString(), c.text);
		}
		EXPECT_FALSE(cell(*c.model, c.row, 1, internal::VisibilityRole).isValid());
		// The model takes edits through setData() but offers no current value under the edit role,
		// in any of the three columns.
		for (int column = 0; column < 3; ++column)
			EXPECT_FALSE(cell(*c.model, c.row, column, Qt::EditRole).isValid()) << column;
	}
}

TEST(KeyValueStoreTableModel, KeyColumnShowsTheSimplifiedKeyAndToolTipsTheFullOne)
{
	application();
	KeyValueStore<Eigen::Vector3d> store;
	store["Talvenor:Anatomy:left_point"] = Eigen::Vector3d(0, 0, 0);
	KeypointModel model(nullptr, &store, nullptr, nullptr);
	// The expected text comes from simplifyKey() itself, so this test pins which function the cell
	// uses and not how keys are shortened.
	EXPECT_EQ(cell(model, 0, 0).toString().toStdString(), Keys::simplifyKey("Talvenor:Anatomy:left_point"));
	EXPECT_EQ(cell(model, 0, 0, Qt::ToolTipRole), QVariant("Talvenor:Anatomy:left_point"));
	// The same role means different things by column: the full key here, a bool in the visibility
	// column and nothing in the value column.
	EXPECT_EQ(cell(model, 0, 0, internal::VisibilityRole), QVariant("Talvenor:Anatomy:left_point"));
	// The store has one entry and the table three columns, so row 1 and column 3 are the first
	// ones outside.
	EXPECT_FALSE(cell(model, 1, 0).isValid());
	EXPECT_FALSE(cell(model, 0, 3).isValid());
}

TEST(KeyValueStoreTableModel, RenameRefusals)
{
	application();
	KeyValueStore<Eigen::Vector3d> store;
	store["a"] = Eigen::Vector3d(1, 0, 0);
	store["b"] = Eigen::Vector3d(2, 0, 0);
	KeypointModel model(nullptr, &store, nullptr, nullptr);
	Recorder recorder(store, model);

	struct Case
	{
		int row, column;
		QVariant value;
		std::string message;  // empty: nothing logged
	};
	// The new key is trimmed before it is compared: "  a\t" becomes "a", the row's own key, and is
	// refused without a message, while " b " becomes "b" and collides with the other entry. Blank
	// text is an error, but an invalid variant is refused quietly although it too converts to an
	// empty string. Column 1 holds values and takes no edit.
	const Case cases[] = {
		{0, 0, "a", ""},
		{0, 0, "  a\t", ""},
		{0, 0, "   ", "Key must be non-empty."},
		{0, 0, "", "Key must be non-empty."},
		{0, 0, " b ", "Key 'b' exists already."},
		{0, 1, "c", ""},
		{0, 0, QVariant(), ""},
	};
	for (const Case& c : cases)
	{
		// A new sink for each case keeps the message counts apart.
		Log::CaptureSink log;
		EXPECT_FALSE(model.setData(model.index(c.row, c.column), c.value, Qt::EditRole)) << c.value.toString().toStdString();
		if (c.message.empty())
			EXPECT_EQ(log.count(), 0) << c.value.toString().toStdString();
		else
		{
			EXPECT_TRUE(log.contains(4, "KeyValueStoreTableModel", c.message));
			EXPECT_EQ(log.count(), 1);
		}
	}
	// A refused rename must leave no trace: no signal from the store, no reset of the model and
	// the same two keys.
	EXPECT_TRUE(recorder.events.empty());
	EXPECT_EQ(store.keys(), (std::set<std::string>{"a", "b"}));
}

TEST(KeyValueStoreTableModel, RenameMovesTheEntryWithItsAttributes)
{
	application();
	auto collection = collectionOf({"s"});
	auto& store = collection->anatomicalStructure(0)->keypoints();
	store["a"] = Eigen::Vector3d(1, 2, 3);
	store["m"] = Eigen::Vector3d(4, 5, 6);
	store["a"].modify([](Properties& attributes) {
		attributes.setParam("hidden", true);
		attributes.setParam("colour", "red");
	});
	KeypointModel model(nullptr, &store, collection.get(), nullptr);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
	Recorder recorder(store, model, collection.get());

	EXPECT_TRUE(model.setData(model.index(0, 0), "  z ", Qt::EditRole));
	// The entry is taken out under the old key and added under the new one, and the model resets
	// once at the end. The same two steps made from outside would cost a reset each, as
	// FollowsEntriesAddedAndRemovedElsewhere shows. The collection sends no change signal, though
	// the recorder listens for it.
	EXPECT_EQ(recorder.events, (std::vector<std::string>{"removed a", "added z", "changed z", "reset"}));
	ASSERT_EQ(store.keys(), (std::set<std::string>{"m", "z"}));
	EXPECT_EQ(store["z"].value(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(store["z"].attributes().param<bool>("hidden"), std::optional<bool>(true));
	EXPECT_EQ(store["z"].attributes().param<std::string>("colour"), std::optional<std::string>("red"));
	// The row moved to the new key's place.
	EXPECT_EQ(cell(model, 1, 0, Qt::ToolTipRole), QVariant("z"));

	// A row the store no longer has refuses quietly.
	const QModelIndex last = model.index(1, 0);
	// Taking "z" leaves "m" as the single row, while the index made before still says row 1. A
	// plain QModelIndex is not updated by a reset, so setData() has to check the row against the
	// present keys.
	store.take("z");
	Log::CaptureSink log;
	EXPECT_FALSE(model.setData(last, "q", Qt::EditRole));
	EXPECT_EQ(log.count(), 0);
}

TEST(KeyValueStoreTableModel, VisibilityColumn)
{
	application();
	auto collection = collectionOf({"s"});
	auto& store = collection->anatomicalStructure(0)->keypoints();
	store["a"] = Eigen::Vector3d(1, 2, 3);
	// A blank sorts before letters, so " padded " is row 0 and "a" is row 1.
	store[" padded "] = Eigen::Vector3d(1, 2, 3);
	KeypointModel model(nullptr, &store, collection.get(), nullptr);
	Recorder recorder(store, model, collection.get());

	// The first read gives the entry "hidden" = false and says so once; later reads only read.
	EXPECT_EQ(cell(model, 1, 2, internal::VisibilityRole), QVariant(false));
	EXPECT_EQ(store["a"].attributes().param<bool>("hidden"), std::optional<bool>(false));
	EXPECT_EQ(cell(model, 1, 2, internal::VisibilityRole), QVariant(false));
	// Two reads gave one event, so the default is written once. That write neither resets the
	// model nor makes the collection signal a change, unlike the edit below.
	EXPECT_EQ(recorder.events, std::vector<std::string>{"changed a"});
	EXPECT_FALSE(cell(model, 1, 2, Qt::DisplayRole).isValid());
	EXPECT_FALSE(cell(model, 1, 2, Qt::ToolTipRole).isValid());

	recorder.events.clear();
	EXPECT_TRUE(model.setData(model.index(1, 2), true, Qt::EditRole));
	// Setting the visibility changes an attribute and no key, so the rows stay and no reset
	// follows.
	EXPECT_EQ(recorder.events, (std::vector<std::string>{"changed a", "collection changed"}));
	EXPECT_EQ(cell(model, 1, 2, internal::VisibilityRole), QVariant(true));

	// A key with blanks around it cannot be found again once trimmed.
	Log::CaptureSink log;
	recorder.events.clear();
	EXPECT_FALSE(model.setData(model.index(0, 2), true, Qt::EditRole));
	EXPECT_TRUE(log.contains(4, "", "Key with key padded does not exist in key-value store"));
	EXPECT_TRUE(recorder.events.empty());
	// The failed lookup of the trimmed key must not add an entry under it.
	EXPECT_FALSE(store.has("padded"));
}

TEST(KeyValueStoreTableModel, FollowsEntriesAddedAndRemovedElsewhere)
{
	application();
	KeyValueStore<Eigen::Vector3d> store;
	store["b"] = Eigen::Vector3d(1, 2, 3);
	KeypointModel model(nullptr, &store, nullptr, nullptr);
	QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
	// The spy is created after the model is bound, so the counts start at zero with the first
	// change below.
	QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

	// Assigning to a missing key adds the entry. That gives one reset, and the new "a" takes row 0
	// ahead of "b".
	store["a"] = Eigen::Vector3d(0, 0, 0);
	EXPECT_EQ(resets.count(), 1);
	EXPECT_EQ(model.rowCount(), 2);
	EXPECT_EQ(cell(model, 0, 0, Qt::ToolTipRole), QVariant("a"));
	store.take("b");
	EXPECT_EQ(resets.count(), 2);
	EXPECT_EQ(model.rowCount(), 1);

	KeyValueStore<Eigen::Vector3d> other;
	model.setStore(&other);
	// Binding another store is a single reset, even when the new store is empty.
	EXPECT_EQ(resets.count(), 3);
	EXPECT_EQ(model.rowCount(), 0);
	// The old store no longer reaches the model.
	store["c"] = Eigen::Vector3d(0, 0, 0);
	EXPECT_EQ(resets.count(), 3);
	// The second store is declared after the model and so is destroyed before it; binding null
	// unbinds it first.
	model.setStore(nullptr);
	EXPECT_EQ(model.rowCount(), 0);
}

TEST(KeyValueStoreTableModel, EntryBoxEditsOnlyTheEntryItShows)
{
	application();
	auto collection = collectionOf({"s", "t"});
	auto& store = collection->anatomicalStructure(0)->keypoints();
	auto& other = collection->anatomicalStructure(1)->keypoints();
	store["a"] = Eigen::Vector3d(1, 2, 3);
	other["a"] = Eigen::Vector3d(1, 2, 3);
	// The attribute starts as false, so that one click on its checkbox must turn it to true.
	store["a"].modify([](Properties& attributes) { attributes.setParam("hidden", false); });
	KeypointModel model(nullptr, &store, collection.get(), nullptr);
	Recorder recorder(store, model, collection.get());

	ExpandableGroupBox* box = model.entryPropertiesBox();
	// A frameless window has no border or title bar from the window system, so the box must offer
	// dragging and resizing itself.
	EXPECT_TRUE(box->windowFlags().testFlag(Qt::FramelessWindowHint));
	EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
	EXPECT_TRUE(box->isResizable());
	EXPECT_TRUE(box->isDraggable());

	model.inspect("a", "Entry a", QPoint(10, 10));
	EXPECT_TRUE(box->isVisible());
	EXPECT_EQ(box->title(), "Entry a");
	EXPECT_EQ(model.inspectedKey(), "a");
	auto* check = hiddenEditor(model);
	ASSERT_NE(check, nullptr);
	check->click();
	EXPECT_EQ(store["a"].attributes().param<bool>("hidden"), std::optional<bool>(true));
	EXPECT_EQ(recorder.events, (std::vector<std::string>{"changed a", "collection changed"}));

	// The close action hides the box and keeps the key.
	box->actions().front()->trigger();
	EXPECT_FALSE(box->isVisible());
	EXPECT_EQ(model.inspectedKey(), "a");

	// Bound to another structure's store, the box closes and edits reach nobody.
	model.inspect("a", "Entry a", QPoint(10, 10));
	// The checkbox is looked up again because inspecting can replace the form, which would leave
	// the earlier pointer dangling.
	check = hiddenEditor(model);
	ASSERT_NE(check, nullptr);
	// Both stores have an entry "a", so an editor that remembered just the key would now write
	// into the wrong structure.
	model.setStore(&other);
	EXPECT_FALSE(box->isVisible());
	EXPECT_EQ(model.inspectedKey(), "");
	Log::CaptureSink log;
	// Deferred deletions are not sent in between, so the checkbox can still be clicked. Its edit
	// finds no valid entry, which the store logs, and the other "a" does not gain the attribute.
	check->click();
	EXPECT_FALSE(other["a"].attributes().param<bool>("hidden").has_value());
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.KeyValueStore", "Attempting to modify invalid entry"));
	EXPECT_EQ(other.keys(), std::set<std::string>{"a"});

	// Removing the shown entry closes the box before its attributes go.
	model.inspect("a", "Entry a", QPoint(10, 10));
	EXPECT_TRUE(box->isVisible());
	other.take("a");
	EXPECT_FALSE(box->isVisible());
	EXPECT_EQ(model.inspectedKey(), "");

	// A key without an entry shows nothing.
	model.inspect("missing", "Entry", QPoint(10, 10));
	EXPECT_FALSE(box->isVisible());
	// Inspecting must look the key up without creating it.
	EXPECT_FALSE(other.has("missing"));
}
