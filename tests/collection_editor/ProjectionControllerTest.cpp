// The projection algorithm (its selection test, the "visible" parameter and its style sheet) and
// its panel projecting a collection into the first 2-D view of the display.
#include "EditorTestSupport.h"

#include "collection_editor/ASCProjectionAlgorithm.h"
#include "collection_editor/ASCProjectionController.h"
#include "collection_editor/ProjectedAnatomicalStructure.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"
#include "style/StyleSheet.h"
#include "visualisation/GlMeshOutline.h"

#include "host/core/DataComponentList.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Selection.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlSpline.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/InteractiveView.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace Talvenor;
using PAS = ProjectedAnatomicalStructure;
using EditorTest::application;
using EditorTest::saveForPerson;

namespace {

// Has to equal the name used by the algorithm character for character, because sheetsNamed()
// compares whole names.
const char* const sheetName = "ASCProjection visibility hidden";

std::unique_ptr<SharedImageSet> xrayOf(int modality)
{
	// The tests use modality 1 for a set the algorithm accepts and 0 for one it must refuse.
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(modality);
	return set;
}

std::unique_ptr<Mesh> triangle(double shift)
{
	auto mesh = std::make_unique<Mesh>();
	// A fatal assertion cannot be used in a function that returns a value, so a failure is
	// recorded and the mesh is returned all the same.
	EXPECT_TRUE(mesh->setGeometry({Eigen::Vector3d(shift, 0, 0), Eigen::Vector3d(shift + 1, 0, 0),
									  Eigen::Vector3d(shift, 1, 0)},
		{Eigen::Vector3i(0, 1, 2)}));
	return mesh;
}

// A structure holding one keypoint, one mesh and one spline.
std::unique_ptr<GenericAnatomicalStructure> filled(const std::string& identifier, double shift)
{
	// The shift moves everything along x. Projected, such a structure makes four objects: two for
	// the mesh and one each for the keypoint and the spline. The object counts in the tests are
	// built on this.
	auto s = std::make_unique<GenericAnatomicalStructure>(identifier);
	s->keypoints()["tip"] = Eigen::Vector3d(shift, 2, 0);
	s->meshes().set("body", triangle(shift));
	s->splines().set("canal", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(shift, 3, 0),
		Eigen::Vector3d(shift + 1, 3.5, 0), Eigen::Vector3d(shift + 2, 3, 0)}));
	return s;
}

std::vector<const AnatomyPlugin::StyleSheet*> sheetsNamed(AnatomicalStructureCollection& c, const std::string& name)
{
	// The pointers lead into the collection's own list of sheets. They hold only until that list
	// changes, so the tests ask again after a step that may change it.
	std::vector<const AnatomyPlugin::StyleSheet*> found;
	for (const auto& sheet : c.components().getOrCreate<ASCDisplayOptions>().styleSheets)
		if (sheet.name.value() == name)
			found.push_back(&sheet);
	return found;
}

// Whether the content object inside a manager is visible.
bool innerVisible(GlObject* manager)
{
	// The managers are reached through GlObject, which does not lead to their content, so the
	// concrete types are tried in turn. The manager's own visibility is not what is asked here.
	if (auto* m = dynamic_cast<PAS::MeshManager*>(manager))
		return m->inner().visible();
	if (auto* m = dynamic_cast<PAS::MeshOutlineManager*>(manager))
		return m->inner().visible();
	if (auto* m = dynamic_cast<PAS::SplineManager*>(manager))
		return m->inner().visible();
	if (auto* m = dynamic_cast<PAS::PointCloudManager*>(manager))
		return m->inner().visible();
	if (auto* m = dynamic_cast<PAS::GraphManager*>(manager))
		return m->inner().visible();
	if (auto* m = dynamic_cast<PAS::PointManager*>(manager))
		return m->inner().visible();
	// Another type in the view fails the test and counts as invisible. A new kind of manager needs
	// its own branch above.
	ADD_FAILURE() << "not a projection manager: " << manager->typeName();
	return false;
}

int visibleCount(const GlView& view)
{
	int visible = 0;
	// A bool adds 0 or 1. Whatever is in the view has to be one of the managers known to
	// innerVisible().
	for (GlObject* object : view.objects())
		visible += innerVisible(object);
	return visible;
}

// A display with one 2-D view, a collection and the algorithm with its panel.
struct Scene
{
	// init() is left to the tests, so that they can add to the collection before it is projected.
	// The structures stand 3 apart along x: S0 at 0, S1 at 3, S2 at 6.
	explicit Scene(int structures)
	{
		collection = std::make_unique<GenericASC>();
		for (int i = 0; i < structures; ++i)
			collection->addAnatomicalStructure(filled("S" + std::to_string(i), 3.0 * i));
		view = &display.addView2D(std::make_unique<GlSliceView>());
		algorithm = std::make_unique<ASCProjectionAlgorithm>(collection.get(), xray.get());
		controller = std::make_unique<ASCProjectionController>(algorithm.get());
		controller->setDisplay(&display);
	}

	GlView& glView() const { return *view->glView(); }

	// Comes first because the display below is a widget and needs the application object. The
	// remaining order counts too: destruction runs from the controller over the algorithm to the
	// collection and the image set, and the display goes last of these.
	QApplication& app = application();
	DisplayWidgetMulti display;
	// Refers to a view that belongs to the display; valid while that display lives.
	InteractiveView* view = nullptr;
	std::unique_ptr<SharedImageSet> xray = xrayOf(1);
	std::unique_ptr<GenericASC> collection;
	std::unique_ptr<ASCProjectionAlgorithm> algorithm;
	std::unique_ptr<ASCProjectionController> controller;
};

}

TEST(ProjectionAlgorithm, FitsOneCollectionAndOneXRayImageSet)
{
	GenericASC a;
	GenericASC b;
	auto xray = xrayOf(1);
	auto second = xrayOf(1);
	auto otherModality = xrayOf(0);
	struct Case
	{
		const char* name;
		std::vector<Data*> items;
		bool fits;
	};
	// The order of the items is free, but there must be exactly one collection and one image set
	// of the right modality.
	const Case cases[] = {
		{"collection and X-ray", {&a, xray.get()}, true},
		{"X-ray first", {xray.get(), &a}, true},
		{"two X-ray sets", {&a, xray.get(), second.get()}, false},
		{"two collections", {&a, &b, xray.get()}, false},
		{"collection alone", {&a}, false},
		{"image of another modality", {&a, otherModality.get()}, false},
		{"X-ray alone", {xray.get()}, false},
		{"nothing", {}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DataList list;
		for (Data* item : c.items)
			list.add(item);
		EXPECT_EQ(ASCProjectionAlgorithm::createCompatible(list, nullptr), c.fits);
		Algorithm* made = nullptr;
		EXPECT_EQ(ASCProjectionAlgorithm::createCompatible(list, &made), c.fits);
		// Ends the algorithm with each turn, which also takes its sheet out of the collection. The
		// check after the loop depends on that.
		std::unique_ptr<Algorithm> owned(made);
		EXPECT_EQ(made != nullptr, c.fits);
		// The cast of a null pointer gives null, so the refused cases skip this block.
		if (auto* projection = dynamic_cast<ASCProjectionAlgorithm*>(made))
		{
			EXPECT_EQ(projection->collection(), &a);
			EXPECT_EQ(projection->xray(), xray.get());
		}
	}
	// Asked without an output pointer nothing is made, so no sheet appears.
	EXPECT_TRUE(sheetsNamed(a, sheetName).empty());
}

TEST(ProjectionAlgorithm, VisibleSwitchesOneSheetWithOneRule)
{
	GenericASC collection;
	auto xray = xrayOf(1);
	{
		ASCProjectionAlgorithm algorithm(&collection, xray.get());
		auto sheets = sheetsNamed(collection, sheetName);
		ASSERT_EQ(sheets.size(), 1u);
		const auto& options = collection.components().getOrCreate<ASCDisplayOptions>();
		EXPECT_EQ(&options.styleSheets.back(), sheets[0]);  // appended at the end
		// The sheet exists from construction on but is switched off as long as the structures are
		// visible.
		EXPECT_FALSE(sheets[0]->enabled.value());
		// The repeated false checks that setting the same value again adds neither a second sheet
		// nor a second rule.
		for (bool visible : {false, true, false, false, true, false})
		{
			SCOPED_TRACE(visible);
			algorithm.p_visible.setValue(visible);
			sheets = sheetsNamed(collection, sheetName);
			ASSERT_EQ(sheets.size(), 1u);
			EXPECT_EQ(sheets[0]->enabled.value(), !visible);
			ASSERT_EQ(sheets[0]->styleRules.size(), 1u);
			// Starts as true so that the check below passes only if param() really wrote the
			// rule's value. In spite of its name the variable receives the visibility, which has
			// to be false.
			bool hidden = true;
			EXPECT_TRUE(sheets[0]->styleRules[0].declarations.param("visibility", hidden));
			EXPECT_FALSE(hidden);
		}
		algorithm.compute();
		EXPECT_EQ(sheetsNamed(collection, sheetName).size(), 1u);

		// A second algorithm reuses the sheet; the first one's end takes every copy away.
		ASCProjectionAlgorithm again(&collection, xray.get());
		EXPECT_EQ(sheetsNamed(collection, sheetName).size(), 1u);
		auto& options2 = collection.components().getOrCreate<ASCDisplayOptions>();
		// Adds a second sheet of the same name by hand. Both algorithms end at the closing brace,
		// "again" before "algorithm", and afterwards no sheet of that name may be left.
		options2.styleSheets.append(AnatomyPlugin::StyleSheet(sheetName));
		EXPECT_EQ(sheetsNamed(collection, sheetName).size(), 2u);
	}
	EXPECT_TRUE(sheetsNamed(collection, sheetName).empty());
}

TEST(ProjectionAlgorithm, CollectionDeletedFirstIsLeftAlone)
{
	auto collection = std::make_unique<GenericASC>();
	auto xray = xrayOf(1);
	ASCProjectionAlgorithm algorithm(collection.get(), xray.get());
	collection.reset();
	EXPECT_EQ(algorithm.collection(), nullptr);
	// Switching the parameter would normally change the sheet; with the collection gone there is
	// none to change, and the call must do nothing harmful.
	algorithm.p_visible.setValue(false);
}

TEST(ProjectionController, ProjectsEveryStructureAndHidesThemWithVisible)
{
	Scene scene(5);
	// Added before init(), so that the collection has something of its own to project beside its
	// structures.
	scene.collection->keypoints()["centre"] = Eigen::Vector3d(1, 1, 1);
	scene.controller->init();

	// Two managers per mesh, one per keypoint and spline, plus the collection's own keypoint.
	EXPECT_EQ(scene.controller->projectionCount(), 5u);
	ASSERT_NE(scene.controller->collectionProjection(), nullptr);
	EXPECT_EQ(scene.glView().objects().size(), 5u * 4u + 1u);
	EXPECT_EQ(visibleCount(scene.glView()), 21);
	// The count is kept so that the next change can be shown to ask the view for another repaint.
	const int requests = scene.view->updateRequests();
	EXPECT_GE(requests, 1);

	// Hides the collection's own keypoint too, hence 0 and not 1.
	scene.algorithm->p_visible.setValue(false);
	EXPECT_EQ(visibleCount(scene.glView()), 0);
	EXPECT_GT(scene.view->updateRequests(), requests);
	scene.algorithm->p_visible.setValue(true);
	EXPECT_EQ(visibleCount(scene.glView()), 21);

	// A later sheet can show items again (later sheets win).
	scene.algorithm->p_visible.setValue(false);
	// The hiding sheet stays switched on. The new one is appended behind it and shows keypoints
	// alone: five from the structures and one from the collection make 6. No call asks for the
	// restyling; changing the sheets is enough.
	auto& options = scene.collection->components().getOrCreate<ASCDisplayOptions>();
	options.getOrAppendStyleSheet("after").appendOrModify(
		AnatomyPlugin::Selector::parse("Keypoints"), [](Properties& d) { d.setParam("visibility", true); });
	EXPECT_EQ(visibleCount(scene.glView()), 6);
}

TEST(ProjectionController, IsTheStandardPanelWhoseEditorSwitchesVisible)
{
	Scene scene(3);
	// The panel has no title of its own, so the name given here is what title() must fall back to.
	scene.algorithm->setFactoryInfo({"Anatomy.AnatomyPluginASCProjectionAlgorithm", "Project Anatomical Structures", {}});
	ASCProjectionController& panel = *scene.controller;
	EXPECT_TRUE(panel.computeInBackground());
	EXPECT_FALSE(panel.closeOnSuccess());
	EXPECT_EQ(panel.title(), "Project Anatomical Structures") << "an empty title falls back to the algorithm's name";
	panel.init();
	ASSERT_NE(panel.propertiesWidget(), nullptr);
	ASSERT_NE(panel.computeButton(), nullptr);
	EXPECT_EQ(panel.layout()->indexOf(panel.propertiesWidget()), 0);
	EXPECT_EQ(panel.layout()->indexOf(panel.computeButton()), 1);
	EXPECT_EQ(panel.propertiesWidget()->numShownParameters(), 1);
	EXPECT_EQ(scene.glView().objects().size(), 3u * 4u);
	EXPECT_EQ(visibleCount(scene.glView()), 12);

	// Started again, nothing is projected twice.
	panel.init();
	EXPECT_EQ(scene.glView().objects().size(), 3u * 4u);

	// The user's click reaches "visible" and the view at once; Compute keeps what is shown.
	panel.resize(300, panel.sizeHint().height());
	panel.show();
	ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
	// The check box is found by its object name, which equals the name of the parameter.
	auto* visible = panel.findChild<QCheckBox*>("visible");
	ASSERT_NE(visible, nullptr);
	EXPECT_TRUE(visible->isChecked());
	// The box starts checked and a click flips it, so the steps have to alternate beginning with
	// false. Three structures with four objects make the 12.
	const struct
	{
		bool checked;
		int shown;
	} steps[] = {{false, 0}, {true, 12}, {false, 0}};
	for (const auto& step : steps)
	{
		SCOPED_TRACE(step.checked);
		const int requests = scene.view->updateRequests();
		// The editor can be wider than its box, and a click on the empty part would not count. The
		// point is therefore close to the left edge at half height.
		QTest::mouseClick(visible, Qt::LeftButton, {}, QPoint(6, visible->height() / 2));  // on the box
		EXPECT_EQ(scene.algorithm->p_visible.value(), step.checked);
		EXPECT_EQ(visibleCount(scene.glView()), step.shown);
		EXPECT_GT(scene.view->updateRequests(), requests);
		// Lives for one step, so it holds just the messages caused by Compute, and there must be
		// none.
		Log::CaptureSink sink;
		QTest::mouseClick(panel.computeButton(), Qt::LeftButton);
		EXPECT_EQ(scene.algorithm->status(), Algorithm::Success);
		EXPECT_TRUE(sink.entries().empty());
		EXPECT_EQ(visibleCount(scene.glView()), step.shown);
		EXPECT_EQ(scene.collection->numAnatomicalStructures(), 3);
	}
	// A change made elsewhere is shown in the editor.
	scene.algorithm->p_visible.setValue(true);
	// The change can replace the editor, with the old one waiting for deferred deletion. Those
	// deletions are carried out first, so that the search by name cannot return the outgoing check
	// box, and the pointer is fetched anew.
	QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
	visible = panel.findChild<QCheckBox*>("visible");
	ASSERT_NE(visible, nullptr);
	EXPECT_TRUE(visible->isChecked());
	EXPECT_EQ(visibleCount(scene.glView()), 12);

	QApplication::processEvents();  // the new form is shown on the next turn
	EXPECT_TRUE(visible->isVisible());
	saveForPerson(panel.grab().toImage(), "editor_projection_panel.png");
}

TEST(ProjectionController, FollowsStructuresAndSelection)
{
	Scene scene(2);
	scene.controller->init();
	EXPECT_EQ(scene.glView().objects().size(), 8u);

	auto added = filled("Late", 9.0);
	added->keypoints()["second"] = Eigen::Vector3d(0, 0, 0);
	// The raw pointer is kept because ownership moves to the collection, and projection() is asked
	// by the address of the structure.
	AnatomicalStructure* late = added.get();
	scene.collection->addAnatomicalStructure(std::move(added));
	ASSERT_NE(scene.controller->projection(late), nullptr);
	// The late structure has two keypoints, so it makes 5 objects: two for the mesh, two keypoints
	// and the spline. With the 8 present before that is 13. It is projected without another
	// init().
	EXPECT_EQ(scene.glView().objects().size(), 13u);
	EXPECT_EQ(scene.controller->projection(late)->glObjects().size(), 5u);

	// Restyled with the focus when the selection changes.
	const int requests = scene.view->updateRequests();
	// Hides whatever lacks the focus. No structure has it yet, so nothing is visible until the
	// selection below gives it to index 2, the late structure with its 5 objects.
	scene.collection->components().getOrCreate<ASCDisplayOptions>().getOrAppendStyleSheet("test").appendOrModify(
		AnatomyPlugin::Selector::parse("*:!focus"), [](Properties& d) { d.setParam("visibility", false); });
	EXPECT_EQ(visibleCount(scene.glView()), 0);
	scene.collection->setSelection(Selection({2}, 2));
	EXPECT_GT(scene.view->updateRequests(), requests);
	EXPECT_EQ(visibleCount(scene.glView()), 5);

	AnatomicalStructure* first = scene.collection->anatomicalStructure(0);
	// Copied before the removal, since the projection is gone afterwards. The pointers serve only
	// as addresses for hasObject() and must not be dereferenced then.
	std::vector<GlObject*> firstObjects = scene.controller->projection(first)->glObjects();
	// Holding the structure keeps its address from being reused while projection() is asked for
	// it. Its four objects leave the view: 13 - 4 = 9.
	auto taken = scene.collection->takeAnatomicalStructure(first);
	EXPECT_EQ(scene.controller->projection(first), nullptr);
	EXPECT_EQ(scene.glView().objects().size(), 9u);
	for (GlObject* object : firstObjects)
		EXPECT_FALSE(scene.glView().hasObject(object));

	// A removal of a structure without projection is ignored.
	AnatomicalStructure* second = scene.collection->anatomicalStructure(0);
	scene.collection->signalAnatomicalStructureRemoved.emitSignal(nullptr);
	EXPECT_NE(scene.controller->projection(second), nullptr);
}

TEST(ProjectionController, DeletionsInAnyOrderAreSafe)
{
	{
		// The collection first: the projections go with it.
		Scene scene(2);
		scene.controller->init();
		scene.collection.reset();
		EXPECT_EQ(scene.controller->projectionCount(), 0u);
		EXPECT_TRUE(scene.glView().objects().empty());
		// The controller still listens to the parameter, although there is nothing left to
		// restyle.
		scene.algorithm->p_visible.setValue(false);
	}
	{
		// The display is exchanged and gone: restyling asks no view to repaint.
		auto scene = std::make_unique<Scene>(2);
		scene->controller->init();
		// The projections were made in the scene's own display. The controller is then given
		// another one that is deleted at once, so the selection change below restyles without a
		// display to turn to.
		auto* display = new DisplayWidgetMulti;
		scene->controller->setDisplay(display);
		delete display;
		scene->collection->setSelection(Selection({0}, 0));
		scene->controller.reset();
	}
	{
		// The view of the display ends while projected.
		Scene scene(1);
		auto display = std::make_unique<DisplayWidgetMulti>();
		InteractiveView& own = display->addView2D(std::make_unique<GlSliceView>());
		// Takes the place of the scene's controller, which was not started. The new one works on a
		// display of its own that can be destroyed before the controller.
		scene.controller = std::make_unique<ASCProjectionController>(scene.algorithm.get());
		scene.controller->setDisplay(display.get());
		scene.controller->init();
		EXPECT_EQ(own.glView()->objects().size(), 4u);
		display.reset();
		EXPECT_EQ(scene.controller->projectionCount(), 0u);
		// Both changes reach a controller whose view has been destroyed; neither may touch it or
		// project into it.
		scene.collection->setSelection(Selection({0}, 0));
		scene.collection->addAnatomicalStructure(filled("Late", 1.0));
	}
}

TEST(ProjectionController, WithoutDisplayOrViewProjectsNothing)
{
	application();
	GenericASC collection;
	collection.addAnatomicalStructure(filled("S", 0.0));
	auto xray = xrayOf(1);
	ASCProjectionAlgorithm algorithm(&collection, xray.get());
	DisplayWidgetMulti withoutViews;
	// The cast is needed because a bare nullptr and a pointer have different types, from which the
	// list could not be deduced.
	for (DisplayWidgetMulti* display : {static_cast<DisplayWidgetMulti*>(nullptr), &withoutViews})
	{
		SCOPED_TRACE(display ? "no 2-D view" : "no display");
		ASCProjectionController controller(&algorithm);
		controller.setDisplay(display);
		Log::CaptureSink sink;
		// Without a target init() logs a single message and leaves both kinds of projection out,
		// but the controller stays usable.
		controller.init();
		EXPECT_EQ(controller.projectionCount(), 0u);
		EXPECT_EQ(controller.collectionProjection(), nullptr);
		const auto entries = sink.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].level, 3);
		EXPECT_EQ(entries[0].message, "No 2-D view to project into");
		// Runs on each turn, so the collection grows by two. A new structure and a real change of
		// the parameter must both pass without projections; negating the value makes sure that it
		// differs.
		collection.addAnatomicalStructure(filled("Late", 1.0));
		algorithm.p_visible.setValue(!algorithm.p_visible.value());
	}
}
