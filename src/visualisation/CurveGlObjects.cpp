// Create and update functions of splines, polylines and graphs.
#include "visualisation/AnatomicalStructureVisualiser.h"

#include "model/AnatomicalStructure.h"
#include "visualisation/ItemStyle.h"

#include "host/core/DataComponentList.h"
#include "host/core/GlColormap.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSpline.h"

#include <optional>

namespace Talvenor {

using AnatomyPlugin::combinedItemStyle;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::kWhite;
using AnatomyPlugin::styleValue;

namespace {

// A feature named by a text property; an absent or empty text names none.
std::optional<std::string> getFeatureName(const Properties& style, const std::string& name)
{
	// Both cases give nullopt, so a sheet can switch a feature off again by setting an empty text.
	auto text = style.param<std::string>(name);
	if (!text || text->empty())
		return std::nullopt;
	return text;
}

std::vector<Eigen::Vector3d> pointsOf(const Spline& spline)
{
	return {spline.points().begin(), spline.points().end()};
}

}

std::unique_ptr<GlSpline> AnatomicalStructureVisualiser::createGlSpline(const Spline& spline)
{
	// The object gets a copy of the stored spline, so later changes of the stored points reach it
	// only through setPoints in updateGlSpline.
	auto object = std::make_unique<GlSpline>(new Spline(spline), true);
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlSpline(const std::string& key, const Spline& spline, GlSpline& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Splines, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	bool visible = styleValue(style, "visibility", true);
	// Without "smooth_spline" the curve is shown; with true it is shown too, with false it gives
	// way to the polyline. updateGlPolyLine reads the same value the opposite way, so at most one
	// of the two is visible.
	if (auto smooth = style.param<bool>("smooth_spline"))
		visible = visible && *smooth;
	object.setVisible(visible);
	// A hidden object keeps its former points and look. That is enough, because the update that
	// shows it again sets them all.
	if (!object.visible())
		return;
	const double thickness = styleValue(style, "tube_thickness", 0.0);
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	object.setPoints(pointsOf(spline));
	// Cleared after setPoints, so that points copied from the store do not leave the object marked
	// as changed.
	object.pointsChanged = false;
	object.setShowLabel(styleValue(style, "show_label_text", false));
	object.setPointSize(styleValue(style, "point_size", 0.0f));
	object.setLineWidth(static_cast<float>(styleValue(style, "line_width", 1.0)));
	// The style's colour has four components: (1, 0, 0, 0.5) gives a red curve with opacity 0.5.
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);
	// The item's own "tubeEndT" goes before the style's "tube_end_t", and 1.0 applies when both
	// are absent: 0.4 on the item and 0.8 in the style give 0.4. The value is used only for a
	// tube, that is, with a thickness above 0.
	const double t = styleValue(itemAttributes, "tubeEndT", styleValue(style, "tube_end_t", 1.0));
	if (thickness > 0.0)
	{
		object.setRenderMode(GlSpline::RenderMode3d::Tube);
		object.tubeThickness = thickness;
		object.setTubeEndT(t);
	}
	else
		object.setRenderMode(GlSpline::RenderMode3d::Line);
}

std::unique_ptr<GlPolyLine> AnatomicalStructureVisualiser::createGlPolyLine(const Spline& spline)
{
	auto object = std::make_unique<GlPolyLine>();
	object->setPoints(pointsOf(spline));
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlPolyLine(const std::string& key, const Spline& spline, GlPolyLine& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Splines, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	const auto smooth = style.param<bool>("smooth_spline");
	// Needs an explicit false in "smooth_spline"; when the property is absent the polyline stays
	// hidden and the curve is drawn.
	object.setVisible(styleValue(style, "visibility", true) && smooth && !*smooth);
	if (!object.visible())
		return;
	const Eigen::Vector4d colour = styleValue(style, "color", kWhite);
	object.setPoints(pointsOf(spline));
	object.setShowLabel(styleValue(style, "show_label_text", false));
	object.setPointSize(styleValue(style, "point_size", 0.0f));
	object.setLineWidth(static_cast<float>(styleValue(style, "line_width", 1.0)));
	object.setColor(colour.head<3>());
	object.setOpacity(colour[3]);
}

std::unique_ptr<GlGraph> AnatomicalStructureVisualiser::createGlGraph(const Graph& graph)
{
	// The object is given the address of the stored graph, not a copy.
	auto object = std::make_unique<GlGraph>(&graph);
	object->setVisible(false);
	return object;
}

void AnatomicalStructureVisualiser::updateGlGraph(const std::string& key, const Graph& graph, GlGraph& object,
	DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses, const AnatomicalStructure& structure,
	const Properties& itemAttributes)
{
	const auto combined = combinedItemStyle(dataComponents, structure, ContentType::Graphs, key, itemAttributes, pseudoClasses);
	const Properties& style = *combined;
	const bool labels = styleValue(style, "show_node_labels", false);
	const bool line = styleValue(style, "visibility_line", true);
	const bool circle = styleValue(style, "visibility_circle_visualization", true);
	const bool point = styleValue(style, "visibility_point", true);
	// The plain "visibility" property is not read for graphs. Lines, circles and points are on by
	// default, so a graph disappears only when all three are set to false and the labels are off.
	object.setVisible(circle || line || point || labels);
	if (!object.visible())
		return;
	const Eigen::Vector4d lineColour = styleValue(style, "color_line", kWhite);
	const Eigen::Vector4d pointColour = styleValue(style, "color_point", kWhite);
	const Eigen::Vector4d circleColour = styleValue(style, "color_circle_visualization", kWhite);
	const std::string colormap = style.param<std::string>("colormap").value_or("Viridis");
	// Set on each visible update, so that the object follows the graph it is called with.
	object.setGraph(&graph);

	// The options belong to the graph, which the store lends us for display only.
	auto& options = const_cast<Graph&>(graph).components().getOrCreate<GlGraph::DisplayOptions>();
	// These are references into the graph's own options, so the setValue calls below change the
	// graph's components directly, and the settings stay with the graph rather than with this
	// object.
	auto& general = options.generalOptions.value();
	auto& circles = options.featureCircleOptions.value();
	auto& blending = options.featureColorMapOptions.value();
	general.edgeColor.setValue(lineColour);
	general.nodeColor.setValue(pointColour);
	circles.color.setValue(circleColour);
	general.onlyNontrivialNodes.setValue(styleValue(style, "only_draw_nontrivial_nodes", true));
	general.showNodeLabels.setValue(labels);
	// Circles are switched off by taking away their feature name, whereas nodes and edges have
	// flags of their own, drawNodes and drawEdges.
	circles.featureName.setValue(circle ? getFeatureName(style, "circle_visualization_feature_name") : std::nullopt);
	blending.edgeFeatureName.setValue(getFeatureName(style, "line_blending_edge_feature_name"));
	blending.nodeFeatureName.setValue(getFeatureName(style, "line_blending_node_feature_name"));
	blending.colormap.setValue(GlColormap::stringToPreset(colormap));
	general.drawDirection.setValue(styleValue(style, "draw_direction_on_lines", false));
	general.nodeSize.setValue(styleValue(style, "point_size", 8.0));
	general.drawNodes.setValue(point);
	general.edgeWidth.setValue(styleValue(style, "line_width", 3.0));
	general.drawEdges.setValue(line);
}

}
