/*
 * Checks the two-way mirroring between the display parameters of ASCDisplayOptions and the rules
 * of two built-in style sheets. Assigning a parameter writes declarations into its rule (forward),
 * and editing a rule sets the parameter that it stands for (reverse); neither direction may set
 * off the other. The tests build a component, attach Counter objects to its signals, act through
 * an assignment, edit() or configure(), and then compare parameter values, declaration texts and
 * numbers of announcements. Tests that rely on the reverse direction call synchronise() first,
 * because a new component does not yet agree with its sheets. Saving and loading come last: there,
 * stored rules take precedence over stored parameters.
 */
#include "style/ASCDisplayOptions.h"

#include "DisplayOptionsTestSupport.h"

#include "style/BuiltInStyleSheets.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::DisplayOptionsTest;
using AnatomyPlugin::StyleSheet;
using ImageDisplayMode = ASCDisplayOptions::ImageDisplayMode;
using GraphRenderMode = ASCDisplayOptions::GraphRenderMode;
namespace BuiltIn = AnatomyPlugin::BuiltInStyleSheets;

namespace {

// The two sheets that take part in the mirroring, found by name. Reading back needs both of them
// to be present, while writing appends whichever one it needs and does not find.
const std::string DV = BuiltIn::defaultValues;
const std::string SEL = BuiltIn::selectionBehavior;

// (sheet, selector, declaration) -> stored text.
struct Declared
{
	// The first three fields form the lookup key: sheet name, selector text as the rule prints it,
	// and declaration name.
	std::string sheet;
	std::string selector;
	std::string name;
	// Compared by the forward test only. declared() ignores it, so plain lookups leave it empty.
	std::string text;
};

// Looks in the first rule whose selector text matches exactly. A missing sheet or rule gives
// nullopt, which compares unequal to every string, so an absent rule cannot pass for one with an
// empty text.
std::optional<std::string> declared(const ASCDisplayOptions& options, const Declared& d)
{
	const Properties* block = declarations(options, d.sheet, d.selector);
	if (!block)
		return std::nullopt;
	return block->param<std::string>(d.name);
}

// A component whose parameters already agree with its sheets (a new one reads showImages and
// graphRenderMode differently from its sheets until the first reverse mirroring).
void synchronise(ASCDisplayOptions& options)
{
	// Switching the sheet off and on again leaves it as it was, but it announces a change of the
	// sheet list, and that is what starts the reverse mirroring.
	options.styleSheets[0].enabled = false;
	options.styleSheets[0].enabled = true;
	// A failing ASSERT leaves only this helper, not the calling test, so the test then carries on
	// with a component that is not synchronised.
	ASSERT_EQ(options.showImages.value(), ImageDisplayMode::Focus);
	ASSERT_EQ(options.graphRenderMode.value(), GraphRenderMode::DiameterEdges);
}

// Changes one rule the way a user of the sheet would, appending the sheet or the rule if it does
// not exist. With several sheets of the same name the first one is edited.
void edit(ASCDisplayOptions& options, const std::string& sheet, const std::string& selector,
	const std::map<std::string, std::string>& values)
{
	// The values are set inside one callback, so the list announces one change. Setting
	// "visibility_surface" to false and "visibility_wireframe" to true in two calls would pass
	// through Intersection before reaching Wireframe, and the parameter would change twice.
	options.getOrAppendStyleSheet(sheet).appendOrModify(selectorOf(selector), [&values](Properties& d) {
		for (const auto& [name, text] : values)
			d.setParam(name, text);
	});
}

}

// Pins the state before any mirroring has run: values, editor hints and registration order.
// showImages is None and graphRenderMode is CurveEdges here, although the untouched sheets read as
// Focus and DiameterEdges.
TEST(DisplayParameters, NewComponentHasDefaultsHintsAndTheUntouchedBuiltInSheets)
{
	ASCDisplayOptions options;
	EXPECT_EQ(options.meshRenderMode.value(), GlMesh::RenderMode3d::Surface);
	EXPECT_EQ(options.meshMaterialMode.value(), GlMesh::MaterialMode::Uniform);
	EXPECT_FALSE(options.drawMeshCrossSections.value());
	EXPECT_EQ(options.meshAlpha.value(), 1.0);
	EXPECT_FALSE(options.showLabels.value());
	EXPECT_FALSE(options.showDebugLabels.value());
	EXPECT_EQ(options.showImages.value(), ImageDisplayMode::None);
	EXPECT_TRUE(options.showSplines.value());
	EXPECT_TRUE(options.showPointclouds.value());
	EXPECT_EQ(options.pointcloudMaterialMode.value(), GlPointCloud::MaterialMode::Uniform);
	EXPECT_FALSE(options.showPlanes.value());
	EXPECT_EQ(options.graphRenderMode.value(), GraphRenderMode::CurveEdges);

	// Comparing the stored forms covers the whole first sheet at once. A constructor that mirrored
	// its parameters into the sheet would show up as a difference.
	Properties built, held;
	BuiltIn::create()[0].configuration(&built);
	options.styleSheets[0].configuration(&held);
	EXPECT_EQ(held, built);

	struct Hints
	{
		// Points into the component above, so options has to outlive the table.
		const ParameterBase* parameter;
		std::string label;
		int type;
		// Compared as text, so the formatting counts: the limits are expected as "0.000000" and
		// "1.000000", the step as "0.1".
		std::map<std::string, std::string> attributes;
	};
	// The row order matters as well: the loop at the end of the test takes it as the registration
	// order, so a new parameter needs its row in the same place as its registration.
	const Hints hints[] = {
		{&options.meshRenderMode, "Mesh render mode", 8, {{"values", "Surface, Surface and Wireframe, Wireframe, Intersection"}}},
		{&options.meshMaterialMode, "Mesh material mode", 8, {{"values", "Uniform, Color, Texture, Shader, Face Label, Vertex Label"}}},
		{&options.drawMeshCrossSections, "Draw mesh cross sections", 0, {}},
		{&options.meshAlpha, "Default alpha", 0, {{"min", "0.000000"}, {"max", "1.000000"}, {"step", "0.1"}}},
		{&options.showLabels, "", 0, {}},
		{&options.showDebugLabels, "", 0, {}},
		{&options.showImages, "Show images", 8, {{"values", "None, Focus, All, Other"}}},
		{&options.showSplines, "Show splines", 0, {}},
		{&options.showPointclouds, "Show point clouds", 0, {}},
		{&options.pointcloudMaterialMode, "Point cloud material mode", 8, {{"values", "Uniform, Texture, Color, Label"}}},
		{&options.showPlanes, "Show planes", 0, {}},
		{&options.graphRenderMode, "Graph render mode", 8, {{"values", "None, CurveEdges, DiameterEdges, Other"}}},
	};
	for (const Hints& h : hints)
	{
		EXPECT_EQ(h.parameter->label(), h.label) << h.parameter->name();
		EXPECT_EQ(static_cast<int>(h.parameter->type()), h.type) << h.parameter->name();
		EXPECT_EQ(h.parameter->attributes(), h.attributes) << h.parameter->name();
		EXPECT_TRUE(h.parameter->recordDefault()) << h.parameter->name();
	}
	// Registration order: the sheet list, then the twelve parameters.
	ASSERT_EQ(options.parameters().size(), 13u);
	// The size is asserted before this because the indices below run up to 12. The sheet list
	// occupies index 0, hence the offset of one for the parameters.
	EXPECT_EQ(options.parameters()[0], &options.styleSheets);
	for (std::size_t i = 0; i < 12; ++i)
		EXPECT_EQ(options.parameters()[i + 1], hints[i].parameter);
}

// Forward direction: one assignment to a new component must reach the right declarations, announce
// the expected number of changes and leave the unrelated parameters alone.
TEST(DisplayParameters, EachParameterIsWrittenIntoItsRuleOnceWithoutEcho)
{
	struct Case
	{
		// More than a label: the checks below look at its beginning to find the cases that set
		// showImages or graphRenderMode themselves, so it has to start with the parameter name.
		const char* what;
		std::function<void(ASCDisplayOptions&)> set;
		std::vector<Declared> expected;
		// Announcements of the sheet list, not changed texts. showImages Focus counts 2 because it
		// writes one rule in each of the two sheets, although both already hold the same values.
		int sheetWrites;
	};
	// Values that a new component already holds, such as Surface or CurveEdges, have no row, since
	// assigning them announces nothing and the count of 1 + sheetWrites would fail. The casts of 9
	// show what an enumerator outside the known range writes: a render mode falls back to surface
	// on and wireframe off. showImages Other writes nothing, so its row lists the built-in values.
	const std::vector<Case> cases = {
		{"showPlanes", [](auto& o) { o.showPlanes = true; }, {{DV, "Planes", "visibility", "true"}}, 1},
		{"drawMeshCrossSections", [](auto& o) { o.drawMeshCrossSections = true; }, {{DV, "Meshes", "visibility_cross_section", "true"}}, 1},
		{"meshAlpha", [](auto& o) { o.meshAlpha = 0.25; }, {{DV, "*", "alpha", "0.25"}}, 1},
		{"meshRenderMode 1", [](auto& o) { o.meshRenderMode = GlMesh::RenderMode3d::SurfaceAndWireframe; },
			{{DV, "Meshes", "visibility_surface", "true"}, {DV, "Meshes", "visibility_wireframe", "true"}}, 1},
		{"meshRenderMode 2", [](auto& o) { o.meshRenderMode = GlMesh::RenderMode3d::Wireframe; },
			{{DV, "Meshes", "visibility_surface", "false"}, {DV, "Meshes", "visibility_wireframe", "true"}}, 1},
		{"meshRenderMode 3", [](auto& o) { o.meshRenderMode = GlMesh::RenderMode3d::Intersection; },
			{{DV, "Meshes", "visibility_surface", "false"}, {DV, "Meshes", "visibility_wireframe", "false"}}, 1},
		{"meshRenderMode unknown", [](auto& o) { o.meshRenderMode = static_cast<GlMesh::RenderMode3d>(9); },
			{{DV, "Meshes", "visibility_surface", "true"}, {DV, "Meshes", "visibility_wireframe", "false"}}, 1},
		{"meshMaterialMode 1", [](auto& o) { o.meshMaterialMode = GlMesh::MaterialMode::Color; }, {{DV, "Meshes", "material_mode", "color"}}, 1},
		{"meshMaterialMode 2", [](auto& o) { o.meshMaterialMode = GlMesh::MaterialMode::Texture; }, {{DV, "Meshes", "material_mode", "texture"}}, 1},
		{"meshMaterialMode 3", [](auto& o) { o.meshMaterialMode = GlMesh::MaterialMode::Shader; }, {{DV, "Meshes", "material_mode", "shader"}}, 1},
		{"meshMaterialMode 4", [](auto& o) { o.meshMaterialMode = GlMesh::MaterialMode::FaceLabel; }, {{DV, "Meshes", "material_mode", "face_label"}}, 1},
		{"meshMaterialMode 5", [](auto& o) { o.meshMaterialMode = GlMesh::MaterialMode::VertexLabel; }, {{DV, "Meshes", "material_mode", "vertex_label"}}, 1},
		{"meshMaterialMode unknown", [](auto& o) { o.meshMaterialMode = static_cast<GlMesh::MaterialMode>(9); }, {{DV, "Meshes", "material_mode", ""}}, 1},
		{"showLabels", [](auto& o) { o.showLabels = true; }, {{DV, "Keypoints", "show_label_text", "true"}}, 1},
		{"showDebugLabels", [](auto& o) { o.showDebugLabels = true; }, {{DV, "Keypoints", "show_label_text_debug", "true"}}, 1},
		{"showImages Focus", [](auto& o) { o.showImages = ImageDisplayMode::Focus; },
			{{DV, "Images", "visibility", "false"}, {SEL, "Images:focus", "visibility", "true"}}, 2},
		{"showImages All", [](auto& o) { o.showImages = ImageDisplayMode::All; },
			{{DV, "Images", "visibility", "true"}, {SEL, "Images:focus", "visibility", "true"}}, 2},
		{"showImages Other", [](auto& o) { o.showImages = ImageDisplayMode::Other; },
			{{DV, "Images", "visibility", "false"}, {SEL, "Images:focus", "visibility", "true"}}, 0},
		{"showSplines", [](auto& o) { o.showSplines = false; }, {{DV, "Splines", "visibility", "false"}}, 1},
		{"showPointclouds", [](auto& o) { o.showPointclouds = false; }, {{DV, "PointClouds", "visibility", "false"}}, 1},
		{"pointcloudMaterialMode 1", [](auto& o) { o.pointcloudMaterialMode = GlPointCloud::MaterialMode::Texture; },
			{{DV, "PointClouds", "material_mode", "texture"}}, 1},
		{"pointcloudMaterialMode 2", [](auto& o) { o.pointcloudMaterialMode = GlPointCloud::MaterialMode::Color; },
			{{DV, "PointClouds", "material_mode", "color"}}, 1},
		{"pointcloudMaterialMode 3", [](auto& o) { o.pointcloudMaterialMode = GlPointCloud::MaterialMode::Label; },
			{{DV, "PointClouds", "material_mode", "label"}}, 1},
		{"graphRenderMode None", [](auto& o) { o.graphRenderMode = GraphRenderMode::None; },
			{{DV, "Graphs", "visibility_point", "false"}, {DV, "Graphs", "visibility_line", "false"},
				{DV, "Graphs", "visibility_circle_visualization", "false"}}, 1},
		{"graphRenderMode DiameterEdges", [](auto& o) { o.graphRenderMode = GraphRenderMode::DiameterEdges; },
			{{DV, "Graphs", "visibility_point", "true"}, {DV, "Graphs", "visibility_line", "true"},
				{DV, "Graphs", "visibility_circle_visualization", "true"}}, 1},
		{"graphRenderMode Other", [](auto& o) { o.graphRenderMode = GraphRenderMode::Other; },
			{{DV, "Graphs", "visibility_point", "true"}, {DV, "Graphs", "visibility_line", "true"},
				{DV, "Graphs", "visibility_circle_visualization", "true"}}, 1},
	};
	for (const Case& c : cases)
	{
		ASCDisplayOptions options;
		// Connected after construction, so whatever the constructor announces is not counted.
		Counter sheets(options.styleSheets.signalValueChanged);
		Counter component(options.signalParametersChanged);
		c.set(options);
		for (const Declared& d : c.expected)
			EXPECT_EQ(declared(options, d), d.text) << c.what << ": " << d.selector << " " << d.name;
		EXPECT_EQ(sheets.count, c.sheetWrites) << c.what;
		// One announcement for the parameter itself and one per sheet write: meshAlpha gives 1 + 1
		// = 2, showImages All 1 + 2 = 3 and showImages Other 1 + 0 = 1.
		EXPECT_EQ(component.count, 1 + c.sheetWrites) << c.what;
		// The reverse direction did not run: it would have read Focus and DiameterEdges back.
		if (std::string(c.what).rfind("showImages", 0) != 0)
		{
			EXPECT_EQ(options.showImages.value(), ImageDisplayMode::None) << c.what;
		}
		if (std::string(c.what).rfind("graphRenderMode", 0) != 0)
		{
			EXPECT_EQ(options.graphRenderMode.value(), GraphRenderMode::CurveEdges) << c.what;
		}
		// A new component has five sheets, so five names mean that the writes went into existing
		// sheets and none was appended.
		EXPECT_EQ(sheetNames(options).size(), 5u) << c.what;
	}
}

// Reverse direction: one edit of a rule must set the matching parameter once and must not be
// written back into the sheet.
TEST(DisplayParameters, EachRuleIsReadBackIntoItsParameterOnceWithoutEcho)
{
	struct Case
	{
		std::string sheet;
		std::string selector;
		std::map<std::string, std::string> values;
		// Picks the parameter from the component it is given, because each case builds its own.
		const ParameterBase* (*parameter)(const ASCDisplayOptions&);
		std::function<bool(const ASCDisplayOptions&)> holds;
	};
	// The texts are read without regard to case, and "1" counts as true. Alpha 2.5 is accepted
	// although the hint names 1 as the maximum. Some modes combine several flags: the point, line
	// and circle flags of "Graphs" give DiameterEdges when all are true, CurveEdges when just the
	// circles are off, None when all are off, and Other when just the points are off.
	const std::vector<Case> cases = {
		{DV, "*", {{"alpha", "2.5"}}, [](const auto& o) -> const ParameterBase* { return &o.meshAlpha; },
			[](const auto& o) { return o.meshAlpha.value() == 2.5; }},
		{DV, "Meshes", {{"visibility_surface", "false"}, {"visibility_wireframe", "true"}},
			[](const auto& o) -> const ParameterBase* { return &o.meshRenderMode; },
			[](const auto& o) { return o.meshRenderMode.value() == GlMesh::RenderMode3d::Wireframe; }},
		{DV, "Meshes", {{"visibility_surface", "1"}, {"visibility_wireframe", "TRUE"}},
			[](const auto& o) -> const ParameterBase* { return &o.meshRenderMode; },
			[](const auto& o) { return o.meshRenderMode.value() == GlMesh::RenderMode3d::SurfaceAndWireframe; }},
		{DV, "Meshes", {{"visibility_surface", "false"}, {"visibility_wireframe", "false"}},
			[](const auto& o) -> const ParameterBase* { return &o.meshRenderMode; },
			[](const auto& o) { return o.meshRenderMode.value() == GlMesh::RenderMode3d::Intersection; }},
		{DV, "Meshes", {{"visibility_cross_section", "true"}}, [](const auto& o) -> const ParameterBase* { return &o.drawMeshCrossSections; },
			[](const auto& o) { return o.drawMeshCrossSections.value(); }},
		{DV, "Meshes", {{"material_mode", "Vertex_Label"}}, [](const auto& o) -> const ParameterBase* { return &o.meshMaterialMode; },
			[](const auto& o) { return o.meshMaterialMode.value() == GlMesh::MaterialMode::VertexLabel; }},
		{DV, "Planes", {{"visibility", "true"}}, [](const auto& o) -> const ParameterBase* { return &o.showPlanes; },
			[](const auto& o) { return o.showPlanes.value(); }},
		{DV, "Keypoints", {{"show_label_text", "true"}}, [](const auto& o) -> const ParameterBase* { return &o.showLabels; },
			[](const auto& o) { return o.showLabels.value(); }},
		{DV, "Keypoints", {{"show_label_text_debug", "true"}}, [](const auto& o) -> const ParameterBase* { return &o.showDebugLabels; },
			[](const auto& o) { return o.showDebugLabels.value(); }},
		{DV, "Images", {{"visibility", "true"}}, [](const auto& o) -> const ParameterBase* { return &o.showImages; },
			[](const auto& o) { return o.showImages.value() == ImageDisplayMode::All; }},
		{SEL, "Images:focus", {{"visibility", "false"}}, [](const auto& o) -> const ParameterBase* { return &o.showImages; },
			[](const auto& o) { return o.showImages.value() == ImageDisplayMode::None; }},
		{DV, "Splines", {{"visibility", "false"}}, [](const auto& o) -> const ParameterBase* { return &o.showSplines; },
			[](const auto& o) { return !o.showSplines.value(); }},
		{DV, "PointClouds", {{"visibility", "false"}}, [](const auto& o) -> const ParameterBase* { return &o.showPointclouds; },
			[](const auto& o) { return !o.showPointclouds.value(); }},
		{DV, "PointClouds", {{"material_mode", "Texture"}}, [](const auto& o) -> const ParameterBase* { return &o.pointcloudMaterialMode; },
			[](const auto& o) { return o.pointcloudMaterialMode.value() == GlPointCloud::MaterialMode::Texture; }},
		{DV, "Graphs", {{"visibility_circle_visualization", "false"}}, [](const auto& o) -> const ParameterBase* { return &o.graphRenderMode; },
			[](const auto& o) { return o.graphRenderMode.value() == GraphRenderMode::CurveEdges; }},
		{DV, "Graphs", {{"visibility_point", "false"}, {"visibility_line", "false"}, {"visibility_circle_visualization", "false"}},
			[](const auto& o) -> const ParameterBase* { return &o.graphRenderMode; },
			[](const auto& o) { return o.graphRenderMode.value() == GraphRenderMode::None; }},
		{DV, "Graphs", {{"visibility_point", "false"}}, [](const auto& o) -> const ParameterBase* { return &o.graphRenderMode; },
			[](const auto& o) { return o.graphRenderMode.value() == GraphRenderMode::Other; }},
	};
	for (const Case& c : cases)
	{
		ASCDisplayOptions options;
		// Needed for the counts. The case that turns "Images:focus" off expects None, which a new
		// component already holds, so without this step showImages would not change and its
		// counter would stay at 0.
		synchronise(options);
		const std::string what = c.selector + " " + c.values.begin()->first;
		Counter sheets(options.styleSheets.signalValueChanged);
		// Attached after synchronise(), which itself changes showImages and graphRenderMode.
		Counter parameter(c.parameter(options)->signalValueChanged);
		edit(options, c.sheet, c.selector, c.values);
		EXPECT_TRUE(c.holds(options)) << what;
		EXPECT_EQ(parameter.count, 1) << what;
		// One announcement: the edit itself; nothing was written back.
		EXPECT_EQ(sheets.count, 1) << what;
		// The texts must stay exactly as typed. A write back would turn "TRUE" into "true" or
		// "Vertex_Label" into "vertex_label", which the count alone would not explain.
		for (const auto& [name, text] : c.values)
			EXPECT_EQ(declared(options, {c.sheet, c.selector, name, ""}), text) << what;
	}
}

// A declaration that is missing, unreadable or placed under another selector must leave its
// parameter unchanged, without stopping the other declarations of the same rule from being read.
TEST(DisplayParameters, ReversePartsThatCannotBeReadLeaveTheirParameters)
{
	ASCDisplayOptions options;
	synchronise(options);
	// Only one of the two mesh flags: the mode stays, the other mesh declarations are still read.
	Properties block;
	// Builds the stored form of a sheet list by hand: a "StyleSheets" block per sheet, a
	// "styleRules" block per rule, and the declarations in a block of their own.
	Properties* defaults = block.addSubProperties("StyleSheets");
	defaults->setParam("name", DV);
	Properties* meshes = defaults->addSubProperties("styleRules");
	meshes->setParam("selector", "Meshes");
	Properties* d = meshes->addSubProperties("Declarations");
	// Left without its partner "visibility_wireframe" on purpose. If the missing flag were taken
	// as false, the pair would read as Intersection instead of staying at Surface.
	d->setParam("visibility_surface", false);
	d->setParam("visibility_cross_section", true);
	d->setParam("material_mode", "shader");
	// The second sheet has no rules, but it must be there: with either sheet missing nothing is
	// read back, and the checks on the cross sections and the material mode would fail.
	block.addSubProperties("StyleSheets")->setParam("name", SEL);
	options.configure(&block);
	EXPECT_EQ(options.meshRenderMode.value(), GlMesh::RenderMode3d::Surface);
	EXPECT_TRUE(options.drawMeshCrossSections.value());
	EXPECT_EQ(options.meshMaterialMode.value(), GlMesh::MaterialMode::Shader);
	// Without "Images:focus" and "Graphs" rules these two stay as they were.
	EXPECT_EQ(options.showImages.value(), ImageDisplayMode::Focus);
	EXPECT_EQ(options.graphRenderMode.value(), GraphRenderMode::DiameterEdges);

	struct Case
	{
		std::string selector;
		std::map<std::string, std::string> values;
	};
	// The edits pile up on the same component, and none of them may move a parameter, so the same
	// expectations hold after every step. After the first one the rule says "sader" while the
	// parameter stays at Shader.
	const Case unread[] = {
		{"Meshes", {{"material_mode", "sader"}}},
		{"Meshes", {{"visibility_cross_section", "maybe"}}},
		{"Meshes:projective", {{"visibility_surface", "false"}, {"visibility_wireframe", "true"}}},
		{"*", {{"alpha", "-75%"}}},
		{"Planes:focus", {{"visibility", "true"}}},
	};
	for (const Case& c : unread)
	{
		Log::CaptureSink log;
		edit(options, DV, c.selector, c.values);
		EXPECT_EQ(options.meshMaterialMode.value(), GlMesh::MaterialMode::Shader) << c.selector;
		EXPECT_TRUE(options.drawMeshCrossSections.value()) << c.selector;
		EXPECT_EQ(options.meshRenderMode.value(), GlMesh::RenderMode3d::Surface) << c.selector;
		EXPECT_EQ(options.meshAlpha.value(), 1.0) << c.selector;
		EXPECT_FALSE(options.showPlanes.value()) << c.selector;
		// Unreadable values are passed over silently; nothing is logged for them.
		EXPECT_EQ(log.count(), 0) << c.selector;
	}
	// The forward direction never touches another selector's rule either.
	options.meshRenderMode = GlMesh::RenderMode3d::Intersection;
	EXPECT_EQ(declared(options, {DV, "Meshes:projective", "visibility_surface", ""}), "false");
	// The telling one of the two checks: Intersection writes false for both flags, so "true" can
	// remain here only if this rule was left alone.
	EXPECT_EQ(declared(options, {DV, "Meshes:projective", "visibility_wireframe", ""}), "true");
}

// When two sheets share the name, both directions use the first one. Its enabled flag has no
// influence on the mirroring.
TEST(DisplayParameters, OnlyTheFirstDefaultValuesSheetTakesPartEvenWhenDisabled)
{
	ASCDisplayOptions options;
	synchronise(options);
	options.styleSheets.append(StyleSheet(DV));
	edit(options, DV, "Planes", {{"visibility", "false"}});
	// Index 5 is the duplicate, appended after the five built-in sheets. Its rule says true while
	// the first sheet says false, so showPlanes tells which of them was read.
	options.styleSheets[5].appendOrModify(selectorOf("Planes"), [](Properties& d) { d.setParam("visibility", true); });
	EXPECT_FALSE(options.showPlanes.value());

	options.showSplines = false;
	EXPECT_EQ(declared(options, {DV, "Splines", "visibility", ""}), "false");
	// The one rule is the "Planes" rule added above; a write to the wrong sheet would have added a
	// "Splines" rule.
	EXPECT_EQ(options.styleSheets[5].styleRules.size(), 1u);

	// From here on the first sheet is disabled, and an edit as well as an assignment must still
	// get through.
	options.styleSheets[0].enabled = false;
	edit(options, DV, "Planes", {{"visibility", "true"}});
	EXPECT_TRUE(options.showPlanes.value());
	options.meshAlpha = 0.5;
	EXPECT_EQ(declared(options, {DV, "*", "alpha", ""}), "0.5");
}

// Reading and writing treat a missing sheet differently: reading stops until both sheets exist,
// while writing appends the sheet together with the rule it needs.
TEST(DisplayParameters, MissingSheetsSwitchReadingOffAndWritingRecreatesThem)
{
	ASCDisplayOptions options;
	synchronise(options);
	options.removeStyleSheetsByName(SEL);
	// The rule does change, but with the selection sheet gone the parameter does not follow, even
	// though "Default Values" is still there.
	edit(options, DV, "Planes", {{"visibility", "true"}});
	EXPECT_FALSE(options.showPlanes.value());

	options.removeStyleSheetsByName(DV);
	options.showLabels = true;
	ASSERT_EQ(sheetNames(options).back(), DV);
	// The new sheet starts empty and receives just the rule being written. The other built-in
	// rules do not come back.
	EXPECT_EQ(selectorTexts(options.styleSheets.back()), std::vector<std::string>{"Keypoints"});
	EXPECT_EQ(declared(options, {DV, "Keypoints", "show_label_text", ""}), "true");

	// showImages re-creates the selection sheet after "Default Values".
	options.showImages = ImageDisplayMode::All;
	const auto names = sheetNames(options);
	// Guards the index below, which would wrap around for a shorter list.
	ASSERT_GE(names.size(), 2u);
	EXPECT_EQ(names[names.size() - 2], DV);
	EXPECT_EQ(names.back(), SEL);
	EXPECT_EQ(selectorTexts(options.styleSheets.back()), std::vector<std::string>{"Images:focus"});

	// Both sheets exist again, so reading is back on.
	edit(options, DV, "Planes", {{"visibility", "true"}});
	EXPECT_TRUE(options.showPlanes.value());
}

// The two Other modes differ when "Default Values" is missing: showImages returns without looking
// for a rule, while graphRenderMode looks its rule up and thereby creates it.
TEST(DisplayParameters, OtherModesWriteNothingButAGraphsRuleIsStillFound)
{
	ASCDisplayOptions options;
	options.removeStyleSheetsByName(DV);
	{
		Counter sheets(options.styleSheets.signalValueChanged);
		options.showImages = ImageDisplayMode::Other;
		EXPECT_EQ(sheets.count, 0);
		EXPECT_EQ(options.styleSheet(DV), nullptr);
	}
	options.graphRenderMode = GraphRenderMode::Other;
	// The sheet was removed above, so its presence now comes from the assignment alone. The
	// assertion also protects the dereference in the next check.
	ASSERT_NE(options.styleSheet(DV), nullptr);
	EXPECT_EQ(selectorTexts(*options.styleSheet(DV)), std::vector<std::string>{"Graphs"});
	// The rule exists but holds no declarations, which is why graphRenderMode Other counts as one
	// sheet write while leaving the built-in flags at true.
	EXPECT_TRUE(declarations(options, DV, "Graphs")->empty());
}

// Mirroring follows a change of value, not a disagreement with the sheets. None and CurveEdges
// contradict the sheets of a new component, and still assigning them again writes nothing.
TEST(DisplayParameters, AssigningTheCurrentValueDoesNothing)
{
	ASCDisplayOptions options;
	Counter sheets(options.styleSheets.signalValueChanged);
	Counter component(options.signalParametersChanged);
	options.meshRenderMode = GlMesh::RenderMode3d::Surface;
	options.meshAlpha = 1.0;
	options.showSplines = true;
	options.showImages = ImageDisplayMode::None;
	options.graphRenderMode = GraphRenderMode::CurveEdges;
	EXPECT_EQ(sheets.count, 0);
	EXPECT_EQ(component.count, 0);
}

// A stored block is loaded as the state it was saved in: its parameters never rewrite its sheets.
TEST(DisplayParameters, StoredSheetsAreLoadedAsStored)
{
	struct Case
	{
		const char* what;
		// Runs on the component before it is saved, whereas the next member alters the saved
		// block, as an edit of the stored file would.
		std::function<void(ASCDisplayOptions&)> prepare;
		std::function<void(Properties&)> edit;
		std::function<void(const ASCDisplayOptions&)> check;
	};
	// The rows differ in who decides after loading. With both sheets stored, the rules do: a new
	// component is saved with None and CurveEdges and comes back with Focus and DiameterEdges.
	// With one of the sheets removed nothing is read back, so the stored parameters stand.
	const std::vector<Case> cases = {
		// A new component reads showImages and graphRenderMode otherwise than its sheets say.
		{"new component", [](auto&) {}, [](auto&) {},
			[](const ASCDisplayOptions& o) {
				EXPECT_EQ(declared(o, {SEL, "Images:focus", "visibility", ""}), "true");
				EXPECT_EQ(declared(o, {DV, "Images", "visibility", ""}), "false");
				EXPECT_EQ(declared(o, {DV, "Graphs", "visibility_circle_visualization", ""}), "true");
				EXPECT_EQ(o.showImages.value(), ImageDisplayMode::Focus);
				EXPECT_EQ(o.graphRenderMode.value(), GraphRenderMode::DiameterEdges);
			}},
		{"edited parameters", [](auto& o) {
			 o.meshRenderMode = GlMesh::RenderMode3d::Wireframe;
			 o.showImages = ImageDisplayMode::All;
			 o.graphRenderMode = GraphRenderMode::None;
			 o.meshAlpha = 0.25;
		 },
			[](auto&) {},
			[](const ASCDisplayOptions& o) {
				EXPECT_EQ(o.meshRenderMode.value(), GlMesh::RenderMode3d::Wireframe);
				EXPECT_EQ(o.showImages.value(), ImageDisplayMode::All);
				EXPECT_EQ(o.graphRenderMode.value(), GraphRenderMode::None);
				EXPECT_EQ(o.meshAlpha.value(), 0.25);
			}},
		// A hand-edited parameter that contradicts its own stored rule yields to the rule.
		{"contradicting parameter", [](auto&) {}, [](Properties& block) { block.setParam("meshRenderMode", 2); },
			[](const ASCDisplayOptions& o) {
				EXPECT_EQ(o.meshRenderMode.value(), GlMesh::RenderMode3d::Surface);
				EXPECT_EQ(declared(o, {DV, "Meshes", "visibility_surface", ""}), "true");
				EXPECT_EQ(declared(o, {DV, "Meshes", "visibility_wireframe", ""}), "false");
			}},
		// Without "Default Values" the stored parameters stay as stored and no sheet is re-created.
		{"removed Default Values", [](auto& o) {
			 o.showLabels = true;
			 o.meshAlpha = 0.5;
			 o.removeStyleSheetsByName(DV);
		 },
			[](auto&) {},
			[](const ASCDisplayOptions& o) {
				EXPECT_EQ(o.styleSheet(DV), nullptr);
				EXPECT_TRUE(o.showLabels.value());
				EXPECT_EQ(o.meshAlpha.value(), 0.5);
			}},
		{"removed selection sheet", [](auto& o) {
			 o.showImages = ImageDisplayMode::All;
			 o.removeStyleSheetsByName(SEL);
		 },
			[](auto&) {},
			[](const ASCDisplayOptions& o) {
				EXPECT_EQ(o.styleSheet(SEL), nullptr);
				EXPECT_EQ(o.showImages.value(), ImageDisplayMode::All);
			}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ASCDisplayOptions source;
		c.prepare(source);
		Properties block;
		source.configuration(&block);
		c.edit(block);

		ASCDisplayOptions loaded;
		// Connected before configure(), so that the whole load is counted. It must come out as one
		// announcement, however many parameters and sheets it changes.
		Counter component(loaded.signalParametersChanged);
		loaded.configure(&block);
		EXPECT_EQ(component.count, 1);
		// Compared with the source rather than with the block, which works because the edits above
		// touch parameters and not sheets.
		EXPECT_EQ(sheetsBlock(loaded), sheetsBlock(source));
		c.check(loaded);

		// A second save and load changes nothing more.
		Properties again;
		loaded.configuration(&again);
		ASCDisplayOptions reloaded;
		reloaded.configure(&again);
		Properties third;
		reloaded.configuration(&third);
		// Compared with the second save, not with the first block: loading may bring parameters
		// into line with their rules, as in the first case. After that one adjustment the stored
		// form must no longer change.
		EXPECT_EQ(third, again);
	}
}

// Enumerations are stored as their number, and a number stored without any sheets has to reach the
// sheets when it is loaded.
TEST(DisplayParameters, EnumerationsPersistByNumber)
{
	ASCDisplayOptions options;
	options.meshMaterialMode = GlMesh::MaterialMode::VertexLabel;
	options.pointcloudMaterialMode = GlPointCloud::MaterialMode::Label;
	Properties block;
	options.configuration(&block);
	EXPECT_EQ(block.param<std::string>("meshMaterialMode"), "5");
	EXPECT_EQ(block.param<std::string>("pointcloudMaterialMode"), "3");
	EXPECT_EQ(block.paramType("meshMaterialMode"), 8);

	// This block holds no sheets, so no stored rules can overrule the parameters and they are
	// written forward instead: 4 becomes FaceLabel and "face_label", 2 becomes All and makes
	// "Images" visible.
	Properties numbers;
	numbers.setParam("meshMaterialMode", 4);
	numbers.setParam("showImages", 2);
	ASCDisplayOptions configured;
	configured.configure(&numbers);
	EXPECT_EQ(configured.meshMaterialMode.value(), GlMesh::MaterialMode::FaceLabel);
	EXPECT_EQ(configured.showImages.value(), ImageDisplayMode::All);
	EXPECT_EQ(declared(configured, {DV, "Meshes", "material_mode", ""}), "face_label");
	EXPECT_EQ(declared(configured, {DV, "Images", "visibility", ""}), "true");
}

// Loading is stricter than assigning. An unknown enumerator assigned in code is kept and written
// with fallback texts, whereas configure() refuses it, logs it and keeps the previous value.
TEST(DisplayParameters, UnknownStoredEnumerationValuesAreRefused)
{
	struct Case
	{
		const char* name;
		std::string text;
	};
	// Covers the number just past the end (the mesh render mode has four values, 0 to 3, so 4 is
	// refused), a negative number, text that is no number, and a fraction that must not be cut
	// down to 1.
	const Case cases[] = {
		{"meshRenderMode", "4"},
		{"meshRenderMode", "-1"},
		{"meshRenderMode", "abc"},
		{"meshMaterialMode", "9"},
		{"showImages", "4"},
		{"pointcloudMaterialMode", "4"},
		{"graphRenderMode", "7"},
		{"graphRenderMode", "1.5"},
	};
	for (const Case& c : cases)
	{
		ASCDisplayOptions options;
		Properties before;
		options.configuration(&before);
		Properties block;
		block.setParam(c.name, c.text);
		// A good value in the same block, to show that refusing one entry does not abandon the
		// rest.
		block.setParam("showPlanes", true);
		Log::CaptureSink log;
		options.configure(&block);
		// Exactly one message, so the valid entry causes none and the refused one is not reported
		// twice.
		EXPECT_EQ(log.count(4), 1) << c.name << " " << c.text;
		EXPECT_TRUE(log.contains(4, "AnatomyPlugin.ASCDisplayOptions",
			"Refusing the unknown value '" + c.text + "' of the display parameter " + c.name));
		// The refused value changed nothing; the rest of the block still applied.
		Properties after;
		options.configuration(&after);
		EXPECT_EQ(after.param<std::string>(c.name), before.param<std::string>(c.name)) << c.name << " " << c.text;
		EXPECT_TRUE(options.showPlanes.value());
		// No fallback text may have reached the sheet either: "uniform" is what the rule of a new
		// component holds.
		EXPECT_EQ(declared(options, {DV, "Meshes", "material_mode", ""}), "uniform");
		// The parameter is still CurveEdges, which goes with this flag at false. Finding "true"
		// shows that the refused or absent entry did not cause the old value to be written into
		// the sheet.
		EXPECT_EQ(declared(options, {DV, "Graphs", "visibility_circle_visualization", ""}), "true");
	}
}
