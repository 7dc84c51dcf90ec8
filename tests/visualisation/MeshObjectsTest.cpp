/*
 * Checks that style rules reach the mesh, mesh outline and point cloud objects, first as plain
 * property values and then as pixels of rendered pictures. The style tests follow one path: add
 * rules to a StyledStructure, create the object through ASV, call the matching update function
 * with a set of pseudo-classes, and read the object back. The picture tests continue from there by
 * putting the updated object into a volume or slice view and sampling the result. Updating has to
 * come before drawing, because meshes and outlines are created hidden and become visible only
 * through an update. The last test renders on a thread without a GL context, where views must
 * return empty pictures.
 */
#include "VisualisationTestSupport.h"

#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/GlMeshOutline.h"

#include "host/geometry/PointCloud.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gl/MeshGl.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <thread>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;
using RenderMode = GlMesh::RenderMode3d;
using MaterialMode = GlMesh::MaterialMode;

namespace {


// One case of the mesh table: the first three fields are the input, the rest is what the object
// must report after a single update.
struct MeshRow
{
	std::string name;
	// Null means that no plain "Meshes" rule is added; the focus and is2d rules of the loop are
	// still there.
	Edit edit;
	// Handed to the update as they are, so a row decides by itself which pseudo-class rules can
	// match.
	std::set<std::string> classes;
	bool visible;
	RenderMode renderMode;
	MaterialMode materialMode;
	double opacity;
	float lineWidth;
	bool crossSection;
	Eigen::Vector3f diffuse;  // material colour after the update (starts at 0.8 grey)
};

const Eigen::Vector3f white3 = Eigen::Vector3f::Ones();
// Expecting this grey means that the update must not have written the material colour at all,
// which is different from writing white.
const Eigen::Vector3f untouched = Eigen::Vector3f::Constant(0.8f);

// Builds a complete pseudo-class set in which each property appears either plain or negated with
// "!". Complete sets matter because rules may select the negated form as well. Selection is fixed
// to "nothing selected" here; only focus and is2d vary.
std::set<std::string> state(bool focus, bool is2d)
{
	return {focus ? "focus" : "!focus", "!selected", "!any-selected", is2d ? "is2d" : "!is2d", "!projective"};
}

// Every name of a family off except the one given.
Edit only(const std::string& visible)
{
	return [visible](Properties& d) {
		// Sets all four names explicitly, three to false and one to true, because a name left out
		// would fall back to its default, and the defaults show surface, wireframe and
		// cross-section together.
		for (const char* name : {"visibility_surface", "visibility_line", "visibility_cross_section", "visibility_wireframe"})
			d.setParam(name, std::string(name) == visible);
	};
}

TEST(MeshStyle, DeclarationsInValuesOut)
{
	// Hidden rows expect the starting grey, since the update must stop before it writes colours.
	// Rows with an unsupported or differently capitalised material mode also keep the grey but
	// stay visible, with the mode reported as Uniform. With only the cross-section on, the object
	// stays visible at opacity 0, so the surface vanishes while the cut through it can still be
	// drawn.
	const std::vector<MeshRow> rows = {
		{"no rule matches", nullptr, state(false, false), true, RenderMode::SurfaceAndWireframe, MaterialMode::Uniform, 1.0,
			1.0f, true, white3},
		{"visibility false hides", [](Properties& d) { d.setParam("visibility", false); }, state(false, false), false,
			RenderMode::Surface, MaterialMode::Uniform, 1.0, 1.0f, false, untouched},
		{"only the cross-section", only("visibility_cross_section"), state(false, false), true, RenderMode::Surface,
			MaterialMode::Uniform, 0.0, 0.0f, true, white3},
		{"only the wireframe keeps the surface alpha",
			[](Properties& d) {
				// The helper returns an edit, which is applied to the same declarations at once so
				// that the colour can be added to them.
				only("visibility_wireframe")(d);
				// The last two digits are the alpha: 0x80 is 128, so the expected opacity is 128 /
				// 255, about 0.502, even though the surface itself is switched off.
				d.setParam("color_surface", "#ff000080");
			},
			state(false, false), true, RenderMode::Wireframe, MaterialMode::Uniform, 128.0 / 255.0, 0.0f, false,
			Eigen::Vector3f(1, 0, 0)},
		{"surface only, colour with folded alpha",
			[](Properties& d) {
				only("visibility_surface")(d);
				d.setParam("color_surface", "#00ff00");
				// The colour above has no alpha digits and counts as opaque, so the expected
				// opacity of 0.5 comes from this value alone.
				d.setParam("alpha_surface", 0.5);
			},
			state(false, false), true, RenderMode::Surface, MaterialMode::Uniform, 0.5, 0.0f, false, Eigen::Vector3f(0, 1, 0)},
		{"line width while lines show", [](Properties& d) { d.setParam("line_width", 3.0); }, state(false, false), true,
			RenderMode::SurfaceAndWireframe, MaterialMode::Uniform, 1.0, 3.0f, true, white3},
		{"capital Uniform leaves the material alone", [](Properties& d) { d.setParam("material_mode", "Uniform"); },
			state(false, false), true, RenderMode::SurfaceAndWireframe, MaterialMode::Uniform, 1.0, 1.0f, true, untouched},
		{"label is no mesh material", [](Properties& d) { d.setParam("material_mode", "label"); }, state(false, false), true,
			RenderMode::SurfaceAndWireframe, MaterialMode::Uniform, 1.0, 1.0f, true, untouched},
		{"vertex_label", [](Properties& d) { d.setParam("material_mode", "vertex_label"); }, state(false, false), true,
			RenderMode::SurfaceAndWireframe, MaterialMode::VertexLabel, 1.0, 1.0f, true, untouched},
		{"focus rule applies with focus", nullptr, state(true, false), true, RenderMode::SurfaceAndWireframe,
			MaterialMode::Uniform, 1.0, 5.0f, true, Eigen::Vector3f(1, 0, 0)},
		{"is2d rule applies in 2-D", nullptr, state(false, true), false, RenderMode::Surface, MaterialMode::Uniform, 1.0,
			1.0f, false, untouched},
	};
	for (const MeshRow& row : rows)
	{
		SCOPED_TRACE(row.name);
		StyledStructure styled;
		// Each row gets a fresh StyledStructure, so rules of one row cannot leak into the next.
		if (row.edit)
			styled.rule("Meshes", row.edit);
		// Added for every row, not just the focus one: the rows with "!focus" thereby also prove
		// that the rule stays out of their result. The focus row must end up red with line width
		// 5.
		styled.rule("Meshes:focus", [](Properties& d) {
			d.setParam("color_surface", "#ff0000");
			d.setParam("line_width", 5.0);
		});
		// The structure itself is never marked as 2-D here, so this rule can match only through
		// the classes passed to the update.
		styled.rule("Meshes:is2d", [](Properties& d) { d.setParam("visibility", false); });
		auto mesh = boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
		auto object = ASV::createGlMesh(*mesh);
		EXPECT_FALSE(object->visible());
		// The object refers to the caller's mesh instead of a copy, therefore the addresses are
		// compared.
		EXPECT_EQ(object->mesh(), mesh.get());
		ASV::updateGlMesh("m", *mesh, *object, styled.components, row.classes, styled.structure, Properties());
		EXPECT_EQ(object->visible(), row.visible);
		EXPECT_EQ(object->renderMode(), row.renderMode);
		EXPECT_EQ(object->materialMode(), row.materialMode);
		// The tolerance leaves room for rounding in fractions such as 128 / 255.
		EXPECT_NEAR(object->opacity(), row.opacity, 1e-6);
		EXPECT_FLOAT_EQ(object->lineWidth(), row.lineWidth);
		EXPECT_EQ(object->drawCrossSection(), row.crossSection);
		// Front and back are checked separately because a closed mesh seen from inside, or cut
		// open, shows the back material.
		EXPECT_TRUE(object->frontMaterial().diffuse.isApprox(row.diffuse)) << object->frontMaterial().diffuse.transpose();
		EXPECT_TRUE(object->backMaterial().diffuse.isApprox(row.diffuse));
	}
}

TEST(MeshStyle, HiddenMeshKeepsItsColoursUntilShownAgain)
{
	StyledStructure styled;
	auto mesh = boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
	auto object = ASV::createGlMesh(*mesh);
	// Captures by reference, so each call sees the rules added since the previous one.
	auto update = [&] { ASV::updateGlMesh("m", *mesh, *object, styled.components, state(false, false), styled.structure, {}); };
	styled.rule("Meshes", [](Properties& d) { d.setParam("color_line", "#0000ff"); });
	update();
	// Changes the colour and hides the mesh in one step. The update must notice the hiding first
	// and leave the blue line colour in place.
	styled.rule("Meshes", [](Properties& d) {
		d.setParam("color_line", "#00ff00");
		d.setParam("visibility", false);
	});
	update();
	EXPECT_FALSE(object->visible());
	EXPECT_TRUE(object->lineColor().isApprox(Eigen::Vector4f(0, 0, 1, 1)));
	// Sets the visibility only. The green expected below still comes from the previous rule, so
	// rules with the same selector add up and a later one wins just for the names it declares.
	styled.rule("Meshes", [](Properties& d) { d.setParam("visibility", true); });
	update();
	EXPECT_TRUE(object->lineColor().isApprox(Eigen::Vector4f(0, 1, 0, 1)));
}

TEST(MeshOutlineStyle, DefaultsVisibilityAndOptionSignals)
{
	StyledStructure styled;
	auto mesh = boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
	auto outline = ASV::createGlMeshOutline(*mesh);
	EXPECT_FALSE(outline->visible());
	EXPECT_EQ(outline->options().lineWidth.value(), 2.0);
	EXPECT_EQ(outline->options().colorMode.value(), 3);

	int emissions = 0;
	SignalReceiver receiver;
	// Connected before the first update, so the change from the creation values to the styled ones
	// is counted too.
	outline->options().lineColor.signalValueChanged.connect(&receiver, [&] { ++emissions; });
	outline->options().lineWidth.signalValueChanged.connect(&receiver, [&] { ++emissions; });
	// Takes the mesh as a parameter because the test later passes a different mesh object to the
	// same outline.
	auto update = [&](const Mesh& m) { ASV::updateGlMeshOutline("m", m, *outline, styled.components, state(false, false), styled.structure, {}); };

	// No rule: visible, width 0, white (the colour was white already: only the width signals).
	update(*mesh);
	EXPECT_TRUE(outline->visible());
	EXPECT_EQ(outline->options().lineWidth.value(), 0.0);
	EXPECT_EQ(outline->options().lineColor.value(), Eigen::Vector4d(1, 1, 1, 1));
	EXPECT_EQ(emissions, 1);
	// Repeating the update assigns equal values, and equal values must not signal; otherwise each
	// restyling would trigger needless work in whoever listens.
	update(*mesh);
	EXPECT_EQ(emissions, 1);

	// The same mesh object keeps its GPU mesh; another one builds a new one.
	const MeshGl* gpu = outline->meshGl();
	// The counter also includes GPU meshes built earlier, so only the difference counts. It is
	// read before two updates and may grow by one in total, which shows that the first of them
	// builds nothing.
	const long long built = MeshGl::builtCount();
	update(*mesh);
	EXPECT_EQ(outline->meshGl(), gpu);
	// Same geometry, different object: the rebuild is decided by the identity of the mesh, not by
	// comparing its contents.
	auto other = boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
	update(*other);
	EXPECT_EQ(MeshGl::builtCount(), built + 1);
	EXPECT_EQ(&outline->meshGl()->mesh(), other.get());

	styled.rule("Meshes", [](Properties& d) {
		d.setParam("visibility_outline", false);
		// Declared together with the hiding, this width must not arrive: the outline keeps the 0
		// from the earlier updates.
		d.setParam("outline_width", 4.0);
	});
	update(*other);
	EXPECT_FALSE(outline->visible());
	EXPECT_EQ(outline->options().lineWidth.value(), 0.0);
	EXPECT_EQ(outline->options().colorMode.value(), 3);
}

TEST(PointCloudStyle, DeclarationsInValuesOut)
{
	// Local counterpart of the mesh table, with the 2-D flag as an input instead of a set of
	// classes.
	struct Row
	{
		std::string name;
		Edit edit;
		// Drives both the structure's own flag and the is2d pseudo-class, so the two always agree
		// within a row.
		bool is2D;
		bool visible;
		// Expected to follow the structure's 2-D flag, except in the hidden row, where the update
		// stops before copying it.
		bool showIn2D;
		GlPointCloud::MaterialMode mode;
		float pointSize;
		double opacity;
	};
	using Mode = GlPointCloud::MaterialMode;
	// Without a rule the update writes point size 5, while the hidden row expects 1, so the size
	// is not written once the cloud is hidden. Mode names are matched with their exact case:
	// "label" selects Label, "Label" falls back to Uniform.
	const std::vector<Row> rows = {
		{"no rule", nullptr, false, true, false, Mode::Uniform, 5.0f, 1.0},
		{"2-D structure", nullptr, true, true, true, Mode::Uniform, 5.0f, 1.0},
		{"label", [](Properties& d) { d.setParam("material_mode", "label"); }, false, true, false, Mode::Label, 5.0f, 1.0},
		{"color", [](Properties& d) { d.setParam("material_mode", "color"); }, false, true, false, Mode::Color, 5.0f, 1.0},
		{"unknown mode", [](Properties& d) { d.setParam("material_mode", "Label"); }, false, true, false, Mode::Uniform, 5.0f,
			1.0},
		{"size and alpha",
			[](Properties& d) {
				d.setParam("point_size", 9.0);
				d.setParam("alpha", 0.25);
			},
			false, true, false, Mode::Uniform, 9.0f, 0.25},
		{"hidden", [](Properties& d) { d.setParam("visibility", false); }, true, false, false, Mode::Uniform, 1.0f, 1.0},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		StyledStructure styled;
		// Must happen before the update, which reads the flag from the structure.
		styled.structure.setIs2D(row.is2D);
		if (row.edit)
			styled.rule("PointClouds", row.edit);
		PointCloud cloud({Eigen::Vector3d(0, 0, 0)});
		auto object = ASV::createGlPointCloud(cloud);
		// Unlike meshes and outlines, a point cloud is visible as soon as it is created.
		EXPECT_TRUE(object->visible());
		EXPECT_FALSE(object->drawNormals());
		ASV::updateGlPointCloud("c", cloud, *object, styled.components, state(false, row.is2D), styled.structure, {});
		EXPECT_EQ(object->visible(), row.visible);
		EXPECT_EQ(object->showIn2D(), row.showIn2D);
		EXPECT_EQ(object->materialMode(), row.mode);
		EXPECT_FLOAT_EQ(object->pointSize(), row.pointSize);
		EXPECT_DOUBLE_EQ(object->opacity(), row.opacity);
	}
}

// Fixture for tests that read pixels. Its helper covers the common case of one styled box in a
// volume view; the tests for outlines and point clouds build their own scenes.
class MeshPictures : public ::testing::Test
{
protected:
	// Views draw nothing unless a GL context is current on the calling thread, so it is requested
	// before each test body.
	void SetUp() override { glContext(); }

	// The box [-1, 1]^3 styled by the rule, drawn in a volume view.
	GlPicture meshPicture(const Edit& edit, const std::string& name)
	{
		StyledStructure styled;
		styled.rule("Meshes", edit);
		auto mesh = boxMesh(Eigen::Vector3d::Constant(-1), Eigen::Vector3d::Constant(1));
		auto object = ASV::createGlMesh(*mesh);
		// Without this update the picture would stay empty, because a new mesh object is hidden.
		ASV::updateGlMesh("m", *mesh, *object, styled.components, state(false, false), styled.structure, {});
		// Declared after the object it points to and therefore destroyed first, so the view never
		// holds a pointer to a deleted object.
		GlVolumeView view;
		view.addObject(object.get());
		GlPicture picture = view.render(160, 120);
		savePicture(picture, name);
		return picture;
	}
};

TEST_F(MeshPictures, RenderModes)
{
	const auto surface = meshPicture([](Properties& d) {
		only("visibility_surface")(d);
		d.setParam("color_surface", "#ff0000");
	}, "mesh-surface");
	// Stops here when nothing was drawn, as the pixel checks below would have no meaning on an
	// empty picture.
	ASSERT_FALSE(surface.isEmpty());
	EXPECT_TRUE(litShadeOf(surface.pixel(80, 60), {1, 0, 0})) << std::hex << surface.pixel(80, 60);
	// The three faces the camera sees, each in its own shade of the colour: a solid, not a blot.
	std::map<std::uint32_t, int> shades;
	for (int y = 0; y < surface.height; ++y)
		for (int x = 0; x < surface.width; ++x)
			if (litShadeOf(surface.pixel(x, y), {1, 0, 0}))
				++shades[surface.pixel(x, y)];
	// The threshold of 200 pixels drops shades that occur only here and there, such as along
	// edges, and keeps the three large areas.
	EXPECT_EQ(std::count_if(shades.begin(), shades.end(), [](const auto& shade) { return shade.second > 200; }), 3);
	EXPECT_EQ(surface.pixel(1, 1), rgbaOf(0, 0, 0));

	// Sets colours only and relies on the defaults, which show surface and wireframe together.
	const auto both = meshPicture([](Properties& d) {
		d.setParam("color_surface", "#0000ff");
		d.setParam("color_wireframe", "#ffff00");
	}, "mesh-surface-and-wireframe");
	EXPECT_EQ(both.pixel(1, 1), rgbaOf(0, 0, 0));
	int blue = 0, yellow = 0;
	for (int y = 0; y < both.height; ++y)
		for (int x = 0; x < both.width; ++x)
		{
			// Lighting changes the blue from face to face, so any lit shade counts, whereas the
			// wireframe is unlit and must match its yellow exactly. The bool results are added up
			// as 0 or 1.
			blue += litShadeOf(both.pixel(x, y), {0, 0, 1});
			yellow += both.pixel(x, y) == rgbaOf(1, 1, 0);
		}
	EXPECT_GT(blue, 1000);
	EXPECT_GT(yellow, 50);

	const auto wire = meshPicture([](Properties& d) {
		only("visibility_wireframe")(d);
		d.setParam("color_wireframe", "#00ff00");
	}, "mesh-wireframe");
	int green = 0;
	for (int y = 0; y < wire.height; ++y)
		for (int x = 0; x < wire.width; ++x)
			green += wire.pixel(x, y) == rgbaOf(0, 1, 0);
	EXPECT_GT(green, 50);
	// The centre lies inside the box but between its lines, so it must show the background. The
	// mask leaves the lowest byte of the pixel out of the comparison.
	EXPECT_EQ(wire.pixel(80, 60) & 0xffffff00u, rgbaOf(0, 0, 0) & 0xffffff00u);

	// Fully transparent surface: only background.
	const auto clear = meshPicture([](Properties& d) {
		only("visibility_surface")(d);
		d.setParam("alpha_surface", 0.0);
	}, "mesh-opacity-0");
	EXPECT_EQ(clear.pixel(80, 60), rgbaOf(0, 0, 0));
}

TEST_F(MeshPictures, OutlineAndCrossSectionInSliceViewOnly)
{
	StyledStructure styled;
	styled.rule("Meshes", [](Properties& d) {
		d.setParam("color_outline", "#00ffff");
		d.setParam("outline_width", 3.0);
	});
	auto mesh = boxMesh(Eigen::Vector3d::Constant(-1), Eigen::Vector3d::Constant(1));
	auto outline = ASV::createGlMeshOutline(*mesh);
	ASV::updateGlMeshOutline("m", *mesh, *outline, styled.components, state(false, false), styled.structure, {});

	GlSliceView slice;
	slice.addObject(outline.get());
	const GlPicture picture = slice.render(160, 160);
	savePicture(picture, "outline-slice-view");
	ASSERT_FALSE(picture.isEmpty());
	int cyan = 0;
	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
			cyan += picture.pixel(x, y) == rgbaOf(0, 1, 1);
	EXPECT_GT(cyan, 200);
	// The slice cuts the box into a contour; its inside stays black because an outline is not
	// filled.
	EXPECT_EQ(picture.pixel(80, 80), rgbaOf(0, 0, 0));

	// A volume view draws no outline unless it is always visible.
	GlVolumeView volume;
	volume.addObject(outline.get());
	const GlPicture none = volume.render(64, 64);
	for (int y = 0; y < none.height; ++y)
		for (int x = 0; x < none.width; ++x)
			ASSERT_EQ(none.pixel(x, y), rgbaOf(0, 0, 0));
}

TEST_F(MeshPictures, PointCloudAtItsProjectedPoints)
{
	StyledStructure styled;
	styled.rule("PointClouds", [](Properties& d) {
		d.setParam("color", "#ff00ff");
		d.setParam("point_size", 8.0);
	});
	std::vector<Eigen::Vector3d> points;
	// Counts through a 3 x 3 x 3 grid with coordinates -1, 0 and 1. For example i = 0 gives (-1,
	// -1, -1), and i = 13 gives 13 % 3 - 1 = 0, 4 % 3 - 1 = 0 and 13 / 9 - 1 = 0, the centre point
	// sampled below.
	for (int i = 0; i < 27; ++i)
		points.emplace_back(i % 3 - 1.0, (i / 3) % 3 - 1.0, i / 9 - 1.0);
	PointCloud cloud(points);
	auto object = ASV::createGlPointCloud(cloud);
	// The structure is not 2-D, so this update leaves the cloud's 2-D flag off, which the slice
	// checks further down depend on.
	ASV::updateGlPointCloud("c", cloud, *object, styled.components, state(false, false), styled.structure, {});
	GlVolumeView view;
	view.addObject(object.get());
	const GlPicture picture = view.render(160, 120);
	savePicture(picture, "point-cloud");
	// The centre point projects to the picture's centre.
	EXPECT_EQ(picture.pixel(80, 60), rgbaOf(1, 0, 1));

	// Not shown in 2-D: a slice of 3-D data through the points draws nothing, as does the picture
	// count; a slice of 2-D data, whose content lies in its plane, shows them where they lie.
	GlSliceView slice;
	slice.addObject(object.get());
	const GlPicture flat = slice.render(64, 64);
	EXPECT_EQ(flat.pixel(32, 32), rgbaOf(0, 0, 0));
	EXPECT_EQ(flat.drawnSamples, 0u);
	slice.slice().setSliceOf3dData(false);
	EXPECT_EQ(slice.render(64, 64).pixel(32, 32), rgbaOf(1, 0, 1));
	// Back to a slice of 3-D data, so that the last check depends on the object's own flag alone.
	slice.slice().setSliceOf3dData(true);
	object->setShowIn2D(true);
	EXPECT_EQ(slice.render(64, 64).pixel(32, 32), rgbaOf(1, 0, 1));
}

TEST(GlViewWithoutContext, HoldsValuesDrawsNothingAndLogsOnce)
{
	// Run on a thread that has no current context.
	std::vector<Log::Entry> entries;
	// A separate thread is needed because earlier tests may have made a context current on the
	// main one.
	std::thread([&] {
		Log::CaptureSink sink;
		auto mesh = boxMesh(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones());
		GlMesh object(mesh.get());
		object.setOpacity(0.5);
		GlVolumeView view;
		view.addObject(&object);
		EXPECT_TRUE(view.render(32, 32).isEmpty());
		// The second render returns an empty picture as well but must not log again; the count
		// after the thread relies on these two calls.
		EXPECT_TRUE(view.render(32, 32).isEmpty());
		EXPECT_EQ(object.opacity(), 0.5);
		// Copied out before the sink goes out of scope with the lambda. The outer vector is read
		// only after join, so the two threads never touch it at the same time.
		entries = sink.entries();
	}).join();
	int messages = 0;
	for (const auto& e : entries)
		messages += e.level == 4 && e.category == "GL" && e.message == "No GL context is current on this thread: views draw nothing";
	EXPECT_EQ(messages, 1);
}

}
