// The collection display handler: which views take a collection, one visualiser per collection
// shared by its views, hiding, deleted views and collections, the restyle connections and the
// display-options panel.
#include "VisualisationTestSupport.h"

#include "collections/ASCSet.h"
#include "visualisation/ASCDataDisplayHandler.h"
#include "visualisation/ASCDisplayOptionsWidget.h"
#include "visualisation/ASCVisualiser.h"

#include "host/core/Log.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gui/DisplayBase.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/View.h"

#include <QApplication>
#include <QCheckBox>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;
using Handler = ASCDataDisplayHandler<GenericASC, ASCVisualiser>;

namespace {

// Widgets need a QApplication, so one is created for the whole run before the first test and
// destroyed after the last. It is not tied to a single fixture because Qt allows one application
// object at a time.
class QtEnvironment : public testing::Environment
{
public:
	void SetUp() override
	{
		// The offscreen platform lets the tests run without a display. A platform already chosen
		// in the environment is left as it is.
		if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
			qputenv("QT_QPA_PLATFORM", "offscreen");
		// An application that exists already is used and not owned here, so TearDown then has
		// nothing to destroy.
		if (!QApplication::instance())
			m_application = std::make_unique<QApplication>(m_argc, m_argv);
	}
	void TearDown() override { m_application.reset(); }

private:
	// QApplication keeps referring to argc and argv for its whole life. They are members declared
	// above the application, which also makes them outlive it when the environment is destroyed.
	int m_argc = 1;
	char m_name[24] = "test_visualisation";
	// The array ends with a null pointer, as the argument list of main does.
	char* m_argv[2] = {m_name, nullptr};
	std::unique_ptr<QApplication> m_application;
};

// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so it must not be deleted here. The variable is otherwise not
// read.
[[maybe_unused]] testing::Environment* const qtEnvironment = testing::AddGlobalTestEnvironment(new QtEnvironment);

// The flag decides which collections the view accepts: true for 3-D collections, false for 2-D
// ones.
std::unique_ptr<GlSliceView> sliceView(bool sliceOf3dData)
{
	auto view = std::make_unique<GlSliceView>();
	view->slice().setSliceOf3dData(sliceOf3dData);
	return view;
}

// The order of the members matters. The display is built before the handler reference and the
// views that use it, and the views are destroyed before the display and the collection.
class DisplayHandlerTest : public ::testing::Test
{
protected:
	// The display takes ownership of the handler and returns a reference to it. The cast gets back
	// the concrete type, which the tests need for visualiser() and connections().
	DisplayHandlerTest()
		: handler(static_cast<Handler&>(display.addHandler(std::make_unique<Handler>())))
	{
		AnatomicalStructure& femur = styled.add("Femur");
		// The mesh gives a surface and an outline, and the collection's own keypoint gives one
		// more object, so a view that shows the fixture's collection holds 3. The image goes into
		// the slice list and does not add to that number.
		femur.meshes().set("m", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
		femur.images().set("ct", imageSet(2, 2, 2, 0.5f));
		styled.collection.keypoints()["own"] = Eigen::Vector3d::Zero();
		styled.collection.signalSelectionChanged.connect([this] { ++selectionSignals; });
	}

	GlView& gl(GUI::View& view) { return *view.glView(); }

	StyledCollection styled;
	GUI::DisplayBase display;
	Handler& handler;
	GUI::View volume{display, std::make_unique<GlVolumeView>()};
	GUI::View slice{display, sliceView(true)};
	int selectionSignals = 0;
};

// The handler is asked directly and is not registered with the display. A 3-D collection fits a
// volume view or a slice of 3-D data, a 2-D one fits just the other kind of slice, and a view
// without a GL view fits neither.
TEST(DisplayHandler, ViewsThatTakeACollection)
{
	GUI::DisplayBase display;
	Handler handler;
	GUI::View volume(display, std::make_unique<GlVolumeView>());
	GUI::View slice3d(display, sliceView(true));
	GUI::View slice2d(display, sliceView(false));
	GUI::View none(display, nullptr);
	GenericASC collection3d(false), collection2d(true);
	// The set is a different kind of data. It must be refused even in a view that takes 3-D
	// collections.
	ASCSet set(false);
	struct Case
	{
		const Data* data;
		GUI::View* view;
		bool expected;
	};
	const Case cases[] = {{&collection3d, &slice3d, true}, {&collection3d, &slice2d, false}, {&collection3d, &volume, true},
		{&collection3d, &none, false}, {&collection2d, &slice3d, false}, {&collection2d, &slice2d, true},
		{&collection2d, &volume, false}, {&collection2d, &none, false}, {nullptr, &volume, false}, {&set, &volume, false}};
	for (const Case& c : cases)
		EXPECT_EQ(handler.canBeShownInView(c.data, *c.view), c.expected)
			<< (c.data == &collection2d ? "2-D " : "") << (c.view->glView() ? c.view->glView()->kind() : 0);
	// handlesType looks at the data alone and knows nothing of views. Null is a valid question
	// here and gets the answer false.
	EXPECT_TRUE(handler.handlesType(&collection3d));
	EXPECT_FALSE(handler.handlesType(&set));
	EXPECT_FALSE(handler.handlesType(nullptr));
}

TEST_F(DisplayHandlerTest, OneVisualiserSharedByTheViewsConnectedOnce)
{
	ASSERT_TRUE(volume.showData(&styled.collection));
	ASCVisualiser* visualiser = handler.visualiser(&styled.collection);
	ASSERT_NE(visualiser, nullptr);
	EXPECT_EQ(gl(volume).objects().size(), 3u);  // mesh surface and outline, the collection's keypoint
	// Each show emits the selection signal once, so the count is 1 here and 2 after the second
	// view.
	EXPECT_EQ(selectionSignals, 1);
	// The five connections belong to the collection and not to the view. The second show must
	// leave the number unchanged, or each later signal would restyle more than once.
	const std::size_t connections = handler.connections().size();
	EXPECT_EQ(connections, 5u);  // deletion, options, selection, changed, matrix

	ASSERT_TRUE(slice.showData(&styled.collection));
	// The second view joins the visualiser made for the first, which then lists both GL views.
	EXPECT_EQ(handler.visualiser(&styled.collection), visualiser);
	EXPECT_EQ(visualiser->views(), (std::set<GlView*>{&gl(volume), &gl(slice)}));
	EXPECT_EQ(gl(slice).objects().size(), 3u);
	EXPECT_EQ(static_cast<GlSliceView&>(gl(slice)).slice().data().size(), 1u);  // the image, on the restyle
	EXPECT_EQ(selectionSignals, 2);
	EXPECT_EQ(handler.connections().size(), connections);

	// Each of the four signals restyles the whole collection.
	styled.rule("Meshes", [](Properties& d) { d.setParam("visibility", false); });
	// No update is called after the rule, so a hidden surface proves that the change of style
	// reached the visualiser through its connection.
	for (GlObject* object : gl(volume).objects())
	{
		if (object->typeName() == "GlMesh")
		{
			EXPECT_FALSE(object->visible());
		}
	}
}

// A declaration the cascade cannot read is met for every item it styles, and said once for all.
TEST_F(DisplayHandlerTest, AFaultOfTheSheetsIsSaidOnceForAllItsItems)
{
	// A thousand extra items make the point: without grouping, the unreadable value would be
	// reported again for each of them.
	for (int i = 0; i < 1000; ++i)
		styled.add("S" + std::to_string(i)).keypoints()["k"] = Eigen::Vector3d(i, 0, 0);
	styled.rule("*", [](Properties& d) { d.setParam("alpha", "abc%"); });
	// Capturing starts after the rule is in place, so the messages collected are those of the show
	// that follows.
	Log::CaptureSink log;
	ASSERT_TRUE(volume.showData(&styled.collection));
	std::vector<std::string> said;
	for (const auto& entry : log.entries())
		said.push_back(entry.message);
	ASSERT_EQ(said.size(), 1u) << said.size();
	// Searching backwards from position 0 finds the text only at the very start, so this tests a
	// prefix. The count that follows it in the message is left open.
	EXPECT_EQ(said[0].rfind("Could not parse as percentage abc%; the same for ", 0), 0u) << said[0];
}

TEST_F(DisplayHandlerTest, TwoDimensionalCollectionIsNotDrawnInAVolumeView)
{
	// The argument makes this collection two-dimensional. As a local of the test it is destroyed
	// while the handler still lives.
	GenericASC flat(true);
	flat.keypoints()["k"] = Eigen::Vector3d::Zero();
	int emitted = 0;
	flat.signalSelectionChanged.connect([&] { ++emitted; });
	EXPECT_FALSE(volume.showData(&flat));  // the view finds no handler for it
	handler.show(&flat, volume);          // asked all the same
	// Asked directly, the handler still makes a visualiser and emits the selection signal, but it
	// attaches no view, so nothing is drawn.
	ASSERT_NE(handler.visualiser(&flat), nullptr);
	EXPECT_TRUE(handler.visualiser(&flat)->views().empty());
	EXPECT_TRUE(gl(volume).objects().empty());
	EXPECT_EQ(emitted, 1);
}

// Hiding detaches a view and leaves the visualiser and its connections alone. Showing again can
// therefore reuse them, and the connection count must come out the same.
TEST_F(DisplayHandlerTest, HiddenCollectionKeepsItsVisualiserAndReturnsWithoutNewConnections)
{
	volume.showData(&styled.collection);
	slice.showData(&styled.collection);
	const std::size_t connections = handler.connections().size();
	slice.hideData(&styled.collection);
	ASCVisualiser* visualiser = handler.visualiser(&styled.collection);
	ASSERT_NE(visualiser, nullptr);
	EXPECT_TRUE(gl(slice).objects().empty());
	EXPECT_TRUE(static_cast<GlSliceView&>(gl(slice)).slice().data().empty());
	// The volume view shares the visualiser but keeps its 3 objects while the slice view loses its
	// own.
	EXPECT_EQ(gl(volume).objects().size(), 3u);
	volume.hideData(&styled.collection);
	EXPECT_TRUE(gl(volume).objects().empty());

	// Shown nowhere, it still follows the collection.
	styled.collection.anatomicalStructure(0)->keypoints()["new"] = Eigen::Vector3d::Ones();
	// The change of focus gives the hidden visualiser another signal to handle, and it must still
	// put nothing into a view.
	styled.collection.setFocus(0);
	EXPECT_TRUE(gl(volume).objects().empty());

	volume.showData(&styled.collection);
	EXPECT_EQ(handler.visualiser(&styled.collection), visualiser);
	// The keypoint added while nothing was shown brings 3 to 4, so the visualiser kept its objects
	// up to date without a view.
	EXPECT_EQ(gl(volume).objects().size(), 4u);
	EXPECT_EQ(handler.connections().size(), connections);
	// Hiding where nothing is shown changes nothing.
	handler.hide(&styled.collection, slice);
	EXPECT_EQ(gl(volume).objects().size(), 4u);
}

TEST_F(DisplayHandlerTest, DeletedViewLeavesTheOtherViewsShowing)
{
	volume.showData(&styled.collection);
	// This view is held by a pointer so that the test can delete it while the collection is still
	// shown in two views.
	auto extra = std::make_unique<GUI::View>(display, std::make_unique<GlVolumeView>());
	extra->showData(&styled.collection);
	ASCVisualiser* visualiser = handler.visualiser(&styled.collection);
	EXPECT_EQ(visualiser->views().size(), 2u);
	extra.reset();
	// The deleted view must leave the visualiser's set, or the next restyle would use a dangling
	// pointer. The visualiser itself stays the same, so the pointer taken before is still valid.
	EXPECT_EQ(visualiser->views(), (std::set<GlView*>{&gl(volume)}));
	EXPECT_EQ(gl(volume).objects().size(), 3u);
}

TEST_F(DisplayHandlerTest, DeletedCollectionTakesItsVisualiserAndObjectsAlong)
{
	// The test builds its own collection because it has to destroy it halfway, which the fixture's
	// collection does not allow.
	auto collection = std::make_unique<GenericASC>();
	auto structure = std::make_unique<GenericAnatomicalStructure>("Femur");
	structure->meshes().set("m", boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
	structure->images().set("ct", imageSet(2, 2, 2, 0.5f));
	collection->addAnatomicalStructure(std::move(structure));
	collection->images().set("own", imageSet(2, 2, 2, 0.5f));
	for (auto& sheet : collection->components().getOrCreate<ASCDisplayOptions>().styleSheets)
		sheet.enabled.setValue(false);
	// After the reset this address serves as a key for the lookups and is not dereferenced.
	const Data* data = collection.get();
	volume.showData(collection.get());
	slice.showData(collection.get());
	// One image set belongs to the structure and one to the collection itself, so the list has 2
	// entries.
	EXPECT_EQ(static_cast<GlSliceView&>(gl(slice)).slice().data().size(), 2u);
	collection.reset();
	EXPECT_EQ(handler.visualiser(data), nullptr);
	EXPECT_TRUE(gl(volume).objects().empty());
	EXPECT_TRUE(gl(slice).objects().empty());
	EXPECT_TRUE(static_cast<GlSliceView&>(gl(slice)).slice().data().empty());
	EXPECT_FALSE(volume.isShown(data));
}

TEST_F(DisplayHandlerTest, RestyleWithoutVisualiserSaysSo)
{
	volume.showData(&styled.collection);
	// The deletion callback is called by hand while the collection is still alive. The visualiser
	// goes, yet the options can still signal, which is the situation this test needs.
	handler.onDataDeleted(&styled.collection);
	EXPECT_EQ(handler.visualiser(&styled.collection), nullptr);
	EXPECT_TRUE(gl(volume).objects().empty());
	Log::CaptureSink log;
	// The signal arrives with no visualiser to restyle. The handler must log one message and carry
	// on.
	styled.options.signalParametersChanged.emitSignal();
	EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCDataDisplayHandler", "Missing ASCVisualiser object in update"));
	EXPECT_EQ(log.count(), 1);
}

TEST(DisplayHandler, EmptyFactoryThrowsAtTheFirstShowAndStoresNothing)
{
	GUI::DisplayBase display;
	// The braces give an empty std::function as the factory, and calling it throws
	// std::bad_function_call.
	ASCDataDisplayHandlerBase handler({});
	GUI::View volume(display, std::make_unique<GlVolumeView>());
	GenericASC collection;
	EXPECT_THROW(handler.show(&collection, volume), std::bad_function_call);
	// The factory runs before anything is stored or connected, so a failed show leaves no
	// half-registered collection behind.
	EXPECT_EQ(handler.visualiser(&collection), nullptr);
	EXPECT_TRUE(handler.connections().empty());
}

TEST_F(DisplayHandlerTest, PanelEditsTheSimpleParametersAndTheViewRestyles)
{
	styled.add("Canal").splines().set("c", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()}));
	EXPECT_EQ(handler.createDisplayOptionsWidget(&styled.collection, display, volume), nullptr);  // not shown there
	volume.showData(&styled.collection);
	std::unique_ptr<QWidget> panel = handler.createDisplayOptionsWidget(&styled.collection, display, volume);
	ASSERT_NE(panel, nullptr);
	auto& widget = dynamic_cast<ASCDisplayOptionsWidget&>(*panel);
	// The style sheets are left out of the panel's values, so an edit made there cannot write them
	// back.
	EXPECT_EQ(widget.values().subProperties("StyleSheets"), nullptr);

	// The spline follows "showSplines" through the built-in default sheet, enabled again here.
	for (auto& sheet : styled.options.styleSheets)
		sheet.enabled.setValue(true);
	// The change count starts at 0 here, and the refresh count is compared with its value from
	// before the click, so that earlier restyles do not matter.
	int optionChanges = 0;
	styled.options.signalParametersChanged.connect([&] { ++optionChanges; });
	const std::size_t sheets = styled.options.styleSheets.size();
	const int refreshes = display.refreshCount();
	// A reload replaces the editor's form; the old one goes with the next deferred deletion.
	auto checkBox = [&] {
		// Without this, findChild could still return the check box of the old form, which waits
		// for its deferred deletion.
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		return widget.editor().findChild<QCheckBox*>("showSplines");
	};
	QCheckBox* check = checkBox();
	ASSERT_NE(check, nullptr);
	ASSERT_TRUE(check->isChecked());
	// One click must give one change of the options and one refresh of the display. More would
	// mean that the reload of the panel feeds back into the options.
	check->setChecked(false);
	EXPECT_EQ(optionChanges, 1);
	EXPECT_FALSE(styled.options.showSplines.value());
	EXPECT_EQ(styled.options.styleSheets.size(), sheets);  // the panel never touches the sheets
	EXPECT_EQ(display.refreshCount(), refreshes + 1);
	for (GlObject* object : gl(volume).objects())
	{
		// The smooth curve and the polyline both follow the option, so neither may remain visible
		// whichever of them the style prefers.
		if (object->typeName() == "GlSpline" || object->typeName() == "GlPolyLine")
		{
			EXPECT_FALSE(object->visible()) << object->typeName();
		}
	}

	// A change made elsewhere reloads the panel.
	styled.options.showSplines.setValue(true);
	// The box is looked up again because the reload may have deleted the one that `check` points
	// to.
	ASSERT_NE(checkBox(), nullptr);
	EXPECT_TRUE(checkBox()->isChecked());

	panel->resize(420, 520);
	const QPixmap shot = panel->grab();
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / "visualisation-pictures";
	// Saving a pixmap does not create missing folders, so the folder is made first.
	std::filesystem::create_directories(folder);
	EXPECT_TRUE(shot.save(QString::fromStdString((folder / "display-options-panel.png").string())));
}

}
