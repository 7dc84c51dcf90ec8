/*
 * Checks how style rules and per-entry attributes turn into the state of spline, polyline and
 * graph objects, first by reading that state and then by rendering it. A test declares rules on a
 * styled structure, creates the GL object, which starts hidden, and calls the matching update
 * function, which resolves the style and decides visibility. Splines have two alternative objects,
 * a smooth curve and a polyline, of which the style shows at most one. Graph options are stored
 * with the graph's own components and not in the GL object, so tests read them there. The picture
 * tests need a GL context before they render.
 */
#include "VisualisationTestSupport.h"

#include "visualisation/AnatomicalStructureVisualiser.h"

#include "host/geometry/Graph.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSpline.h"
#include "host/gl/GlVolumeView.h"

#include <gtest/gtest.h>

using namespace Talvenor;
using namespace Talvenor::VisualisationTest;

namespace {


// The y values alternate between -1 and 1, so the smooth curve and the straight polyline take
// clearly different ways through the same five points.
Spline zigzag()
{
	return Spline({Eigen::Vector3d(-2, -1, 0), Eigen::Vector3d(-1, 1, 0), Eigen::Vector3d(0, -1, 0), Eigen::Vector3d(1, 1, 0),
		Eigen::Vector3d(2, -1, 0)});
}

// Each row pairs a set of declarations with the expected state of both the curve and the polyline,
// because the two update functions read the same rules and must agree on which of them is shown.
TEST(SplineStyle, DeclarationsInValuesOut)
{
	struct Row
	{
		std::string name;
		Edit edit;
		// These are the properties of the single entry, passed straight to the update functions
		// and separate from the style rules.
		Properties attributes;
		bool splineVisible;
		bool polyVisible;
		GlSpline::RenderMode3d mode;
		double thickness;  // 1.0: untouched
		double tubeEnd;    // 1.0: default or untouched
	};
	using Mode = GlSpline::RenderMode3d;
	// The entry's key is spelt "tubeEndT" while the style key is "tube_end_t". The row that uses
	// both expects 0.5 from the entry and not 0.8 from the style.
	Properties halfway;
	halfway.setParam("tubeEndT", 0.5);
	// A declared tube_thickness is what switches the curve to tube mode. The last row declares
	// only an end for the tube and expects line mode with thickness and end still at 1.0.
	const std::vector<Row> rows = {
		{"no rule: the smooth curve", nullptr, {}, true, false, Mode::Line, 1.0, 1.0},
		{"smooth_spline false: the polyline", [](Properties& d) { d.setParam("smooth_spline", false); }, {}, false, true,
			Mode::Line, 1.0, 1.0},
		{"smooth_spline true", [](Properties& d) { d.setParam("smooth_spline", true); }, {}, true, false, Mode::Line, 1.0, 1.0},
		{"visibility false hides both",
			[](Properties& d) {
				// Both declarations are needed here: smooth_spline false would show the polyline
				// on its own, so the row proves that visibility false overrules that choice.
				d.setParam("visibility", false);
				d.setParam("smooth_spline", false);
			},
			{}, false, false, Mode::Line, 1.0, 1.0},
		{"tube", [](Properties& d) { d.setParam("tube_thickness", 2.5); }, {}, true, false, Mode::Tube, 2.5, 1.0},
		{"tube end from the style",
			[](Properties& d) {
				d.setParam("tube_thickness", 2.5);
				d.setParam("tube_end_t", 0.8);
			},
			{}, true, false, Mode::Tube, 2.5, 0.8},
		{"the entry's tubeEndT wins",
			[](Properties& d) {
				d.setParam("tube_thickness", 2.5);
				d.setParam("tube_end_t", 0.8);
			},
			halfway, true, false, Mode::Tube, 2.5, 0.5},
		{"no thickness leaves the tube alone", [](Properties& d) { d.setParam("tube_end_t", 0.3); }, {}, true, false,
			Mode::Line, 1.0, 1.0},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		// A fresh structure for every row keeps the rules of one row from reaching the next.
		StyledStructure styled;
		// The first row has no edit. No rule is added for it, and the defaults decide.
		if (row.edit)
			styled.rule("Splines", row.edit);
		const Spline spline = zigzag();
		auto curve = ASV::createGlSpline(spline);
		auto poly = ASV::createGlPolyLine(spline);
		// Both objects start hidden and become visible through their update function, so an object
		// that was never styled does not appear in a view.
		EXPECT_FALSE(curve->visible());
		EXPECT_FALSE(poly->visible());
		// The curve holds its own copy of the spline: another address with equal points. The graph
		// object further down differs, as it refers to the caller's graph.
		EXPECT_NE(curve->spline(), &spline);
		EXPECT_EQ(curve->spline()->points(), spline.points());
		ASV::updateGlSpline("s", spline, *curve, styled.components, unfocusedClasses, styled.structure, row.attributes);
		ASV::updateGlPolyLine("s", spline, *poly, styled.components, unfocusedClasses, styled.structure, row.attributes);
		EXPECT_EQ(curve->visible(), row.splineVisible);
		EXPECT_EQ(poly->visible(), row.polyVisible);
		EXPECT_EQ(curve->renderMode(), row.mode);
		EXPECT_DOUBLE_EQ(curve->tubeThickness, row.thickness);
		EXPECT_DOUBLE_EQ(curve->tubeEndT(), row.tubeEnd);
		// The points and sizes are checked where the object is shown. For a hidden object the
		// table promises nothing about them.
		if (row.splineVisible)
		{
			EXPECT_EQ(curve->points(), spline.points());
			EXPECT_FALSE(curve->pointsChanged);
			EXPECT_FLOAT_EQ(curve->pointSize(), 0.0f);
			// No row declares a line width, so 1 is what the update sets or leaves without a rule.
			EXPECT_FLOAT_EQ(curve->lineWidth(), 1.0f);
		}
		if (row.polyVisible)
		{
			EXPECT_EQ(poly->points(), spline.points());
		}
	}
}

// The three colours, the two sizes and the two feature names all differ, so an option written to
// the wrong place would show up as a wrong value.
TEST(GraphStyle, OptionsWrittenByPosition)
{
	StyledStructure styled;
	Graph graph;
	graph.addNode(Eigen::Vector3d(0, 0, 0));
	auto object = ASV::createGlGraph(graph);
	EXPECT_FALSE(object->visible());
	// The object points at the caller's graph, so the graph has to live as long as the object uses
	// it.
	EXPECT_EQ(object->graph(), &graph);

	styled.rule("Graphs", [](Properties& d) {
		d.setParam("color_line", "#ff0000");
		d.setParam("color_point", "#00ff00");
		d.setParam("color_circle_visualization", "#0000ff");
		d.setParam("only_draw_nontrivial_nodes", false);
		d.setParam("show_node_labels", true);
		d.setParam("circle_visualization_feature_name", "radius");
		d.setParam("line_blending_edge_feature_name", "");
		d.setParam("line_blending_node_feature_name", "flow");
		d.setParam("colormap", "Jet");
		d.setParam("draw_direction_on_lines", true);
		d.setParam("point_size", 4.0);
		d.setParam("line_width", 2.0);
	});
	ASV::updateGlGraph("g", graph, *object, styled.components, unfocusedClasses, styled.structure, {});
	ASSERT_TRUE(object->visible());
	// The options are a component of the graph and appear with the first update that shows it. The
	// pointer is checked before use because it is null until then, as the next test shows.
	auto* options = graph.components().get<GlGraph::DisplayOptions>();
	ASSERT_NE(options, nullptr);
	// These are references to the live options, so the checks after later updates read the new
	// values without fetching them again.
	auto& general = options->generalOptions.value();
	auto& circles = options->featureCircleOptions.value();
	const auto& blending = options->featureColorMapOptions.value();
	EXPECT_EQ(general.edgeColor.value(), Eigen::Vector4d(1, 0, 0, 1));
	EXPECT_EQ(general.nodeColor.value(), Eigen::Vector4d(0, 1, 0, 1));
	EXPECT_EQ(circles.color.value(), Eigen::Vector4d(0, 0, 1, 1));
	EXPECT_FALSE(general.onlyNontrivialNodes.value());
	EXPECT_TRUE(general.showNodeLabels.value());
	EXPECT_EQ(circles.featureName.value(), std::optional<std::string>("radius"));
	EXPECT_EQ(blending.edgeFeatureName.value(), std::nullopt);
	EXPECT_EQ(blending.nodeFeatureName.value(), std::optional<std::string>("flow"));
	EXPECT_EQ(blending.colormap.value(), GlColormap::Jet);
	EXPECT_TRUE(general.drawDirection.value());
	EXPECT_EQ(general.nodeSize.value(), 4.0);
	EXPECT_EQ(general.edgeWidth.value(), 2.0);
	// Neither of these two was declared, so they show the defaults: nodes and edges are both
	// drawn.
	EXPECT_TRUE(general.drawNodes.value());
	EXPECT_TRUE(general.drawEdges.value());

	// Unchanged style: no option signals.
	int emissions = 0;
	// The listener is connected after the first update, so the initial writes are not counted. One
	// colour and one feature name stand in for the rest of the options.
	SignalReceiver receiver;
	// The two parameters have different types, so the list is spelt out as pointers to their
	// common base.
	for (ParameterBase* p : std::initializer_list<ParameterBase*>{&general.edgeColor, &circles.featureName})
		p->signalValueChanged.connect(&receiver, [&] { ++emissions; });
	ASV::updateGlGraph("g", graph, *object, styled.components, unfocusedClasses, styled.structure, {});
	EXPECT_EQ(emissions, 0);

	// Circles off: the feature name goes, the graph stays visible through its lines.
	styled.rule("Graphs", [](Properties& d) { d.setParam("visibility_circle_visualization", false); });
	ASV::updateGlGraph("g", graph, *object, styled.components, unfocusedClasses, styled.structure, {});
	EXPECT_TRUE(object->visible());
	EXPECT_EQ(circles.featureName.value(), std::nullopt);
	EXPECT_EQ(emissions, 1);
}

// A hidden graph gets no options at all: the update stops at visibility, and the declared
// show_node_labels leaves no trace on the graph.
TEST(GraphStyle, AllOffHidesAndLeavesOptionsAlone)
{
	StyledStructure styled;
	Graph graph;
	auto object = ASV::createGlGraph(graph);
	styled.rule("Graphs", [](Properties& d) {
		d.setParam("visibility", false);
		d.setParam("show_node_labels", false);
	});
	ASV::updateGlGraph("g", graph, *object, styled.components, unfocusedClasses, styled.structure, {});
	EXPECT_FALSE(object->visible());
	EXPECT_EQ(graph.components().get<GlGraph::DisplayOptions>(), nullptr);

	// No colormap: Viridis; an unknown name: the host's choice, Viridis too.
	StyledStructure plain;
	// The same graph and object are now styled from a structure without rules. That makes the
	// object visible and creates the options, which the hidden update had not done.
	ASV::updateGlGraph("g", graph, *object, plain.components, unfocusedClasses, plain.structure, {});
	EXPECT_EQ(graph.components().get<GlGraph::DisplayOptions>()->featureColorMapOptions.value().colormap.value(),
		GlColormap::Viridis);
	// The lookup is case-sensitive: "Rainbow" is found, while "rainbow" counts as unknown and
	// falls back to Viridis.
	EXPECT_EQ(GlColormap::stringToPreset("Rainbow"), GlColormap::Rainbow);
	EXPECT_EQ(GlColormap::stringToPreset("rainbow"), GlColormap::Viridis);
}

class CurvePictures : public ::testing::Test
{
protected:
	void SetUp() override { glContext(); }

	// The colour has to match exactly, so a pixel blended with the background does not count. The
	// tests therefore compare the result with lower bounds and not with fixed numbers.
	static int count(const GlPicture& picture, std::uint32_t colour)
	{
		int n = 0;
		for (int y = 0; y < picture.height; ++y)
			for (int x = 0; x < picture.width; ++x)
				n += picture.pixel(x, y) == colour;
		return n;
	}
};

TEST_F(CurvePictures, SplineAsLineAndTubeAndPolyline)
{
	// This carries the count of the first pass into the second, so "spline-line" must stay ahead
	// of "spline-tube" in the list. In the other order the tube would be compared with 0.
	int lineCount = 0;
	for (const std::string name : {"spline-line", "spline-tube", "polyline"})
	{
		StyledStructure styled;
		styled.rule("Splines", [&](Properties& d) {
			d.setParam("color", "#00ff00");
			d.setParam("line_width", 2.0);
			if (name == "spline-tube")
				d.setParam("tube_thickness", 0.2);
			if (name == "polyline")
				d.setParam("smooth_spline", false);
		});
		const Spline spline = zigzag();
		auto curve = ASV::createGlSpline(spline);
		auto poly = ASV::createGlPolyLine(spline);
		ASV::updateGlSpline("s", spline, *curve, styled.components, unfocusedClasses, styled.structure, {});
		ASV::updateGlPolyLine("s", spline, *poly, styled.components, unfocusedClasses, styled.structure, {});
		// Declared after the two objects, the view is destroyed before them and never holds a
		// pointer to a deleted one.
		GlVolumeView view;
		// Both objects go into the view in every pass. The style hides one of them, so the green
		// pixels come from the other.
		view.addObject(curve.get());
		view.addObject(poly.get());
		const GlPicture picture = view.render(200, 120);
		savePicture(picture, name);
		const int green = count(picture, rgbaOf(0, 1, 0));
		EXPECT_GT(green, 100) << name;
		if (name == "spline-line")
			lineCount = green;
		if (name == "spline-tube")
		{
			// A tube of thickness 0.2 must cover more than twice the pixels of the two-pixel line.
			// This shows that it was drawn as a tube and not as a line again.
			EXPECT_GT(green, 2 * lineCount);
		}
		EXPECT_EQ(picture.pixel(1, 1), rgbaOf(0, 0, 0));
	}
}

TEST_F(CurvePictures, GraphEdgesAndNodes)
{
	StyledStructure styled;
	styled.rule("Graphs", [](Properties& d) {
		d.setParam("color_line", "#ff0000");
		d.setParam("color_point", "#ffffff");
		d.setParam("point_size", 9.0);
	});
	Graph graph;
	const int a = graph.addNode(Eigen::Vector3d(-1, 0, 0));
	const int b = graph.addNode(Eigen::Vector3d(1, 0, 0));
	const int c = graph.addNode(Eigen::Vector3d(0, 1.5, 0));
	// Two edges join three nodes and leave the side from a to c open, which is easy to recognise
	// in the saved picture.
	graph.addEdge(a, b);
	graph.addEdge(b, c);
	auto object = ASV::createGlGraph(graph);
	ASV::updateGlGraph("g", graph, *object, styled.components, unfocusedClasses, styled.structure, {});
	GlVolumeView view;
	view.addObject(object.get());
	const GlPicture picture = view.render(160, 160);
	savePicture(picture, "graph");
	EXPECT_GT(count(picture, rgbaOf(1, 0, 0)), 50);
	// If a node is drawn nine pixels across, it covers at most 81 pixels. More than 100 white
	// pixels therefore need at least two of the three nodes.
	EXPECT_GT(count(picture, rgbaOf(1, 1, 1)), 100);
}

}
