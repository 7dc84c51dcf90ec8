// A small collection of several structures, every kind of content, drawn through the store
// visualisers into a volume view and a slice view and saved for a person to look at.
#include "VisualisationTestSupport.h"

#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/GlMeshOutline.h"
#include "visualisation/KeyValueStoreVisualiser.h"

#include "host/geometry/Graph.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlSpline.h"
#include "host/gl/GlVolumeView.h"

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;
using P = AnatomicalStructure;

namespace {

// The nine store visualisers of one structure, shown in the owner's views.
struct StructureObjects
{
	// Meshes, planes and splines each feed two visualisers, so a change in one of those stores has
	// to reach two kinds of GL object. Each visualiser gets the store, the owner whose views it
	// draws in, and a matching create and update function.
	explicit StructureObjects(TestOwner& owner, AnatomicalStructure& s)
		: meshes(s.meshes(), owner, ASV::createGlMesh, ASV::updateGlMesh)
		, outlines(s.meshes(), owner, ASV::createGlMeshOutline, ASV::updateGlMeshOutline)
		, clouds(s.pointClouds(), owner, ASV::createGlPointCloud, ASV::updateGlPointCloud)
		, keypoints(s.keypoints(), owner, ASV::createGlPoint, ASV::updateGlPoint)
		, planes(s.planes(), owner, ASV::createGlPlane, ASV::updateGlPlane)
		, arrows(s.planes(), owner, ASV::createGlArrow, ASV::updateGlArrow)
		, splines(s.splines(), owner, ASV::createGlSpline, ASV::updateGlSpline)
		, polylines(s.splines(), owner, ASV::createGlPolyLine, ASV::updateGlPolyLine)
		, graphs(s.graphs(), owner, ASV::createGlGraph, ASV::updateGlGraph)
	{
	}

	// The template arguments name the stored value, the GL object made for it and the parent type.
	// Pointer-like content sits in the stores as unique_ptr, while keypoints and planes are plain
	// Eigen vectors.
	KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMesh, P> meshes;
	KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMeshOutline, P> outlines;
	KeyValueStoreVisualiser<std::unique_ptr<PointCloud>, GlPointCloud, P> clouds;
	KeyValueStoreVisualiser<Eigen::Vector3d, GlPoint, P> keypoints;
	KeyValueStoreVisualiser<Eigen::Vector4d, GlPlane, P> planes;
	KeyValueStoreVisualiser<Eigen::Vector4d, GlArrow, P> arrows;
	KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlSpline, P> splines;
	KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlPolyLine, P> polylines;
	KeyValueStoreVisualiser<std::unique_ptr<Graph>, GlGraph, P> graphs;
};

// The order of the steps matters: the rules come first, then the stores are filled, then the views
// and visualisers are built over the filled stores. The first counts therefore check how existing
// items are picked up, and the removal near the end checks how a later store change is followed.
TEST(CollectionPictures, VolumeAndSliceView)
{
	glContext();
	StyledStructure styled("Pelvis");
	styled.rule("Meshes", [](Properties& d) {
		d.setParam("color_surface", "#c08040");
		d.setParam("visibility_wireframe", false);
		// Yellow and cyan are the two colours that the pixel count in the slice picture looks for
		// as rgbaOf(1, 1, 0) and rgbaOf(0, 1, 1). Changing either one here means changing that
		// loop too.
		d.setParam("color_cross_section", "#ffff00");
		d.setParam("color_outline", "#00ffff");
		d.setParam("outline_width", 2.0);
	});
	styled.rule("Keypoints", [](Properties& d) {
		d.setParam("color", "#ff0000");
		d.setParam("point_size", 9.0);
	});
	styled.rule("Planes", [](Properties& d) {
		d.setParam("color", "#4060ff");
		d.setParam("alpha", 0.5);
		d.setParam("plane_normal_length", 1.5);
	});
	styled.rule("Splines", [](Properties& d) {
		d.setParam("color", "#00ff00");
		d.setParam("tube_thickness", 0.08);
	});
	styled.rule("PointClouds", [](Properties& d) { d.setParam("color", "#ff00ff"); });
	styled.rule("Graphs", [](Properties& d) { d.setParam("color_line", "#ffffff"); });

	AnatomicalStructure& s = styled.structure;
	// The box spans -1 to 1 on each axis. The other items lie outside it, so that the surface does
	// not hide them all in the volume picture.
	s.meshes().set("body", boxMesh(Eigen::Vector3d(-1, -1, -1), Eigen::Vector3d(1, 1, 1)));
	s.keypoints()["tip"] = Eigen::Vector3d(1.6, 0, 0);
	s.keypoints()["base"] = Eigen::Vector3d(-1.6, 0, 0);
	s.planes()["mid"] = Eigen::Vector4d(0, 0, 1, -1.3);
	s.splines().set("canal", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(-1.5, 1.5, 0), Eigen::Vector3d(0, 2, 0.5),
		Eigen::Vector3d(1.5, 1.5, 0)}));
	std::vector<Eigen::Vector3d> cloudPoints;
	// The step of 0.5236 radians is a twelfth of a full turn, so twelve points close a ring of
	// radius 1.8. For example i = 3 gives an angle of 1.5708 and a point at about (0, 1.8, -1.5).
	for (int i = 0; i < 12; ++i)
		cloudPoints.emplace_back(std::cos(i * 0.5236) * 1.8, std::sin(i * 0.5236) * 1.8, -1.5);
	s.pointClouds().set("ring", std::make_unique<PointCloud>(cloudPoints));
	auto graph = std::make_unique<Graph>();
	// The values returned by addNode are what addEdge takes to name the two ends, so both nodes
	// must be added before the edge. The graph is moved into the store once it is complete, and
	// the local pointer is null from then on.
	const int a = graph->addNode(Eigen::Vector3d(-1, -1.8, 0));
	const int b = graph->addNode(Eigen::Vector3d(1, -1.8, 0));
	graph->addEdge(a, b);
	s.graphs().set("branch", std::move(graph));

	// Locals are destroyed in reverse order, so the visualisers go first, then the owner, then the
	// views. Keep the views declared above the owner, because it holds their addresses.
	GlVolumeView volume;
	GlSliceView slice;
	TestOwner owner(styled);
	// The views have to be in place before the visualisers are built, since the counts right after
	// construction already expect the objects in both.
	owner.viewSet = {&volume, &slice};
	// The mesh, plane and spline give two objects each, which makes 6. The two keypoints, the
	// point cloud and the graph add one each, which makes 10.
	StructureObjects objects(owner, s);
	EXPECT_EQ(volume.objects().size(), 10u);  // two per mesh, plane and spline; one per other item
	EXPECT_EQ(slice.objects().size(), 10u);
	// The plane's square is sized for millimetre scenes; this one is a few units wide.
	for (const auto& [key, plane] : objects.planes.glObjects())
		plane->setSize(4.0);

	const GlPicture picture3d = volume.render(320, 240);
	// The picture is saved before the checks so that a failing run still leaves something to look
	// at. The fatal check comes next because the pixel reads need a picture with content.
	savePicture(picture3d, "collection-volume-view");
	ASSERT_FALSE(picture3d.isEmpty());
	// A pixel close to the corner lies beyond the scene and must show the plain black background.
	EXPECT_EQ(picture3d.pixel(2, 2), rgbaOf(0, 0, 0));

	const GlPicture picture2d = slice.render(240, 240);
	savePicture(picture2d, "collection-slice-view");
	ASSERT_FALSE(picture2d.isEmpty());
	// Both the outline colour and the cross-section colour count, and only on an exact match, so a
	// pixel blended with its neighbour would be left out. The limit of 100 is a low bound that
	// shows the cut was drawn without fixing its exact shape.
	int outline = 0;
	for (int y = 0; y < picture2d.height; ++y)
		for (int x = 0; x < picture2d.width; ++x)
			outline += picture2d.pixel(x, y) == rgbaOf(0, 1, 1) || picture2d.pixel(x, y) == rgbaOf(1, 1, 0);
	EXPECT_GT(outline, 100);

	// A removed mesh leaves both views inside the store operation.
	s.meshes().take("body");
	// The surface and the outline of "body" both go, so 10 becomes 8 with no update call in
	// between.
	EXPECT_EQ(volume.objects().size(), 8u);
	EXPECT_EQ(slice.objects().size(), 8u);
	// The object list is copied before the loop because removeObject changes the list that the
	// view holds, and walking that list directly would invalidate the iteration. The views end up
	// empty before the visualisers, which are destroyed later, let go of their objects.
	for (GlView* view : owner.viewSet)
		for (GlObject* object : std::vector<GlObject*>(view->objects()))
			view->removeObject(object);
}

}

#include "visualisation/ASCDataDisplayHandler.h"
#include "visualisation/ASCVisualiser.h"

#include "host/gui/DisplayBase.h"
#include "host/gui/View.h"
#include "host/image/DisplayOptions2d.h"

namespace {

// The pixel a world point lands on in a picture of that size.
Eigen::Vector2i pixelOf(const GlView& view, const Eigen::Vector3d& point, int width, int height)
{
	// The picture size goes into the projection, so it must be the size the picture was rendered
	// with. Another size would give another pixel.
	const Eigen::Vector4d clip = view.viewProjection(width, height) * Eigen::Vector4d(point.x(), point.y(), point.z(), 1.0);
	// Dividing by the fourth component turns clip coordinates into normalised ones, where the
	// visible range is -1 to 1 on each axis.
	const Eigen::Vector3d ndc = clip.head<3>() / clip[3];
	// The y axis is flipped because pixel rows count downwards. In a 400 by 300 picture the
	// normalised point (0, 0) lands on pixel (200, 150). A value of 1 in x would give column 400,
	// one past the last, so callers must pass points that are well inside the view.
	return {int((ndc.x() + 1.0) * 0.5 * width), int((1.0 - ndc.y()) * 0.5 * height)};
}

// Whether two RGBA values differ by at most `tolerance` in every channel.
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 2)
{
	// The loop takes the four bytes one at a time. They are converted to int before subtracting,
	// as unsigned values would wrap: 3 and 5 must differ by 2 and not by a huge number.
	for (int shift = 0; shift < 32; shift += 8)
		if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance)
			return false;
	return true;
}

// The boxes and the keypoint stand apart from each other, so that one pixel can answer one
// question: shown, hidden by visibility, fully transparent, or a flat coloured point.
TEST(CollectionPictures, WholeCollectionThroughTheDisplayHandler)
{
	glContext();
	StyledCollection styled;
	styled.rule("Meshes", [](Properties& d) {
		d.setParam("color_surface", "#ff0000");
		d.setParam("visibility_wireframe", false);
		d.setParam("color_cross_section", "#ffff00");
		d.setParam("color_outline", "#00ffff");
		d.setParam("outline_width", 2.0);
	});
	// The selector goes by the structure's name. All three boxes share the "Meshes" rule, and this
	// rule and the next take one box each out of the picture in two different ways, through
	// visibility and through alpha.
	styled.rule("*#Hidden", [](Properties& d) { d.setParam("visibility", false); });
	styled.rule("*#Clear", [](Properties& d) { d.setParam("alpha", 0.0); });
	styled.rule("Keypoints", [](Properties& d) {
		d.setParam("color", "#00ff00");
		d.setParam("point_size", 9.0);
	});
	styled.rule("Splines", [](Properties& d) { d.setParam("color", "#0080ff"); });

	AnatomicalStructure& shown = styled.add("Shown");
	shown.meshes().set("body", boxMesh(Eigen::Vector3d(-3, -1, -1), Eigen::Vector3d(-1, 1, 1)));
	// The image is eight pixels wide and lies around the origin, so it reaches about 4 units each
	// way. The slice checks below rely on this: 3.9 is still inside and 4.5 is outside.
	shown.images().set("ct", imageSet(8, 8, 4, 0.5f));
	AnatomicalStructure& hidden = styled.add("Hidden");
	hidden.meshes().set("body", boxMesh(Eigen::Vector3d(1, -1, -1), Eigen::Vector3d(3, 1, 1)));
	AnatomicalStructure& clear = styled.add("Clear");
	clear.meshes().set("body", boxMesh(Eigen::Vector3d(-1, 2, -1), Eigen::Vector3d(1, 3.5, 1)));
	AnatomicalStructure& points = styled.add("Points");
	points.keypoints()["tip"] = Eigen::Vector3d(0, -3, 0);
	points.splines().set("canal", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(-3, -3.5, 0), Eigen::Vector3d(0, -4, 0),
		Eigen::Vector3d(3, -3.5, 0)}));
	// This keypoint belongs to the collection itself and not to one of its structures.
	styled.collection.keypoints()["origin"] = Eigen::Vector3d(3, 3, 0);

	GUI::DisplayBase display;
	// The handler must be registered before showData is called, because a view looks for a handler
	// of its data through the display.
	display.addHandler(std::make_unique<ASCDataDisplayHandler<GenericASC, ASCVisualiser>>());
	GUI::View volume(display, std::make_unique<GlVolumeView>());
	GUI::View slice(display, std::make_unique<GlSliceView>());
	ASSERT_TRUE(volume.showData(&styled.collection));
	ASSERT_TRUE(slice.showData(&styled.collection));
	// The collection holds a single image set, "ct" of the structure "Shown", so the slice list
	// must have exactly one entry. The images go into this list and are not counted among the
	// view's objects.
	ASSERT_EQ(static_cast<GlSliceView*>(slice.glView())->slice().data().size(), 1u);

	// One size serves both the rendering and the projection of points in `at`. The two must stay
	// equal or the sampled pixels would belong to other places in the scene.
	const int w = 400, h = 300;
	const GlPicture picture3d = volume.glView()->render(w, h);
	savePicture(picture3d, "whole-collection-volume-view");
	ASSERT_FALSE(picture3d.isEmpty());
	auto at = [&](const GlPicture& picture, const GlView& view, const Eigen::Vector3d& point) {
		const Eigen::Vector2i p = pixelOf(view, point, w, h);
		return picture.pixel(p.x(), p.y());
	};
	// The point is the middle of the shown box, which spans -3 to -1 in x. Lighting changes the
	// brightness of a surface, so the test asks for a shade of red and not for one exact value.
	EXPECT_TRUE(litShadeOf(at(picture3d, *volume.glView(), Eigen::Vector3d(-2, 0, 0)), {1, 0, 0}));
	EXPECT_EQ(at(picture3d, *volume.glView(), Eigen::Vector3d(2, 0, 0)), rgbaOf(0, 0, 0));  // hidden
	EXPECT_EQ(at(picture3d, *volume.glView(), Eigen::Vector3d(0, 2.75, 0)), rgbaOf(0, 0, 0));  // opacity 0
	// The keypoint is compared exactly, unlike the box, as it must come out in its flat declared
	// colour.
	EXPECT_EQ(at(picture3d, *volume.glView(), Eigen::Vector3d(0, -3, 0)), rgbaOf(0, 1, 0));

	const GlPicture picture2d = slice.glView()->render(w, h);
	savePicture(picture2d, "whole-collection-slice-view");
	ASSERT_FALSE(picture2d.isEmpty());
	// The image in grey (0.5 with window 1 and level 0.5) under the objects; none where it ends.
	EXPECT_TRUE(near(at(picture2d, *slice.glView(), Eigen::Vector3d(0.5, 1.5, 0)), rgbaOf(0.5, 0.5, 0.5)));
	// A grey of 0.5 corresponds to 127.5 in a byte and may round either way, which is why the
	// comparison allows a small tolerance.
	EXPECT_TRUE(near(at(picture2d, *slice.glView(), Eigen::Vector3d(3.9, -3.9, 0)), rgbaOf(0.5, 0.5, 0.5)));
	EXPECT_EQ(at(picture2d, *slice.glView(), Eigen::Vector3d(4.5, 0, 0)), rgbaOf(0, 0, 0));
	int contour = 0;
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			contour += picture2d.pixel(x, y) == rgbaOf(0, 1, 1) || picture2d.pixel(x, y) == rgbaOf(1, 1, 0);
	EXPECT_GT(contour, 50);

	// Hidden in the slice view, the collection leaves its list and objects there only.
	slice.hideData(&styled.collection);
	// Images and objects are kept apart in a slice view, so both have to be checked after hiding.
	// The volume view must keep its own objects, although the same visualiser serves both views.
	EXPECT_TRUE(static_cast<GlSliceView*>(slice.glView())->slice().data().empty());
	EXPECT_TRUE(slice.glView()->objects().empty());
	EXPECT_FALSE(volume.glView()->objects().empty());
}

}

namespace {

// The image varies along x alone, and the slice planes stand across x. The whole cut through the
// image therefore has one value, and reading the centre pixel is enough for each case.
TEST(SliceImages, CutAcrossAnyAxisWithWindowAndLevel)
{
	glContext();
	// Values rise with x: 0, 1/3, 2/3, 1 in the four columns.
	auto images = imageSet(4, 6, 8, 0.0f);
	// The reference points into the image set, which stays owned by `images`. The slice is later
	// given a plain pointer to the same set, so `images` has to outlive the view's use of it.
	SharedImage& image = *images->get(0);
	const ImageDescriptor& d = image.descriptor();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				image.mem()->setElement(d.index(x, y, z, 0), x / 3.0);
	DisplayOptions2d options;
	GlSliceView view;
	// The slice gets the address of `options`, not its values. That is why the loop below can
	// change window and level and render again without another setData call.
	view.slice().setData({{images.get(), &options}});
	struct Case
	{
		double x;       // the plane across x
		double window;  // and the options
		double level;
		std::uint32_t centre;
	};
	// Outside the image the background shows, even where a value 0 would be drawn grey.
	const Case cases[] = {{0.6, 1.0, 0.5, rgbaOf(2 / 3.0, 2 / 3.0, 2 / 3.0)}, {-1.4, 1.0, 0.0, rgbaOf(0.5, 0.5, 0.5)},
		{1.5, 1.0, 0.5, rgbaOf(1, 1, 1)}, {0.6, 0.5, 0.25, rgbaOf(1, 1, 1)}, {5.0, 1.0, 0.0, rgbaOf(0, 0, 0)}};
	// The expected grey is (value - level) / window + 0.5, held between 0 and 1. At x = 0.6 the
	// value is 2/3: window 1 and level 0.5 give 2/3, while window 0.5 and level 0.25 give 1.33,
	// cut to 1. At x = -1.4 the value is 0, and level 0 gives 0.5.
	for (const Case& c : cases)
	{
		ASSERT_TRUE(view.setSlicePlane(Eigen::Vector3d(c.x, 0, 0), Eigen::Vector3d::UnitX()));
		options.setWindow(c.window);
		options.setLevel(c.level);
		const GlPicture picture = view.render(120, 120);
		ASSERT_FALSE(picture.isEmpty());
		EXPECT_TRUE(near(picture.pixel(60, 60), c.centre)) << c.x << " " << std::hex << picture.pixel(60, 60);
	}
	// The last case left the plane at x = 5, outside the image, where the picture is plain
	// background. The plane and the options are set back so that the saved picture shows
	// something.
	view.setSlicePlane(Eigen::Vector3d(0.6, 0, 0), Eigen::Vector3d::UnitX());
	options.setWindow(1.0);
	options.setLevel(0.5);
	savePicture(view.render(120, 120), "slice-image-across-x");
}

}
