/*
 * Builds a set of style sheets in code and hands them to a display-options object. Four sheets
 * have fixed rules whose selectors are written as text and parsed by addRule; the last takes its
 * rules from the anatomy table. create() builds everything anew on each call, and
 * initDefaultStyles() moves the result into the object's own list. Order matters throughout,
 * because the cascade lets later rules win: the defaults have to come first, and hiding has to
 * follow the selection look.
 */
#include "style/BuiltInStyleSheets.h"

#include "collections/AnatomiesInfo.h"
#include "style/ASCDisplayOptions.h"
#include "style/Selector.h"
#include "style/SelectorElem.h"

#include <Eigen/Core>

#include <string>
#include <utility>

namespace Talvenor::AnatomyPlugin::BuiltInStyleSheets {

namespace {

// Colours are written as four floats (red, green, blue, alpha).
Eigen::Vector4f rgba(float red, float green, float blue, float alpha = 1.0f)
{
	return {red, green, blue, alpha};
}

void addRule(StyleSheet& sheet, const std::string& selector, const std::function<void(Properties&)>& declarations)
{
	sheet.appendOrModify(Selector::parse(selector), declarations);
}

StyleSheet defaultValuesSheet()
{
	StyleSheet sheet(defaultValues);
	addRule(sheet, "*", [](Properties& d) {
		// A family name, so this one declaration fills all eight colour names; "alpha" and
		// "visibility" below do the same for theirs.
		d.setParam("color", "white");
		d.setParam("alpha", 1.0);
		d.setParam("visibility", true);
		// StyleRule::combine reads this flag from the finished cascade, so a later rule can still
		// turn it off for the items it matches.
		d.setParam("allow_object_attributes_override", true);
	});
	addRule(sheet, "Meshes", [](Properties& d) {
		d.setParam("color", rgba(1, 1, 1));
		d.setParam("visibility_surface", true);
		d.setParam("color_surface", rgba(1, 1, 1));
		d.setParam("visibility_line", true);
		d.setParam("color_line", rgba(1, 1, 1));
		d.setParam("visibility_cross_section", false);
		// Relative to the alpha set by "*": 1.0 * (1 - 90/100) gives about 0.1, which the fold
		// then multiplies into the fourth component of color_cross_section.
		d.setParam("alpha_cross_section", "-90%");
		d.setParam("color_cross_section", rgba(1, 1, 1));
		d.setParam("visibility_wireframe", false);
		d.setParam("color_wireframe", rgba(1, 1, 1));
		d.setParam("color_outline", rgba(1, 1, 1));
		d.setParam("line_width", 1.0);
		// Needed because "visibility" in the "*" rule also switches on visibility_outline; without
		// this line every mesh would start with an outline.
		d.setParam("visibility_outline", false);
		d.setParam("outline_width", 2.0);
		d.setParam("material_mode", "uniform");
	});
	addRule(sheet, "Planes", [](Properties& d) {
		d.setParam("show_only_plane_normals", false);
		d.setParam("show_label_text", false);
		d.setParam("color", rgba(1, 1, 0));
		d.setParam("plane_normal_length", 10.0);
		d.setParam("visibility", false);
	});
	addRule(sheet, "Keypoints", [](Properties& d) {
		d.setParam("color", rgba(1, 1, 0));
		d.setParam("show_label_text", false);
		d.setParam("show_label_text_debug", false);
		d.setParam("as_crosshair", false);
		d.setParam("point_size", 5.0f);
		d.setParam("label_pixel_offset", Eigen::Vector2d(6.0, 0.0));
		d.setParam("visibility", true);
	});
	addRule(sheet, "Graphs", [](Properties& d) {
		d.setParam("point_size", 8.0);
		d.setParam("line_width", 3.0);
		d.setParam("visibility_point", true);
		d.setParam("visibility_line", true);
		d.setParam("visibility_circle_visualization", true);
		// Applied before the three part colours below, since "color" sorts ahead of the longer
		// names; the parts not named here stay yellow.
		d.setParam("color", rgba(1, 1, 0));
		d.setParam("color_point", rgba(1, 0, 0));
		d.setParam("color_line", rgba(0, 0, 1));
		d.setParam("color_circle_visualization", rgba(0, 1, 0));
		d.setParam("circle_visualization_feature_name", "diameter");
		d.setParam("line_blending_edge_feature_name", "");
		d.setParam("line_blending_node_feature_name", "");
		d.setParam("only_draw_nontrivial_nodes", true);
		d.setParam("draw_direction_on_lines", false);
		d.setParam("colormap", "Grayscale");
	});
	addRule(sheet, "PointClouds", [](Properties& d) {
		d.setParam("color", rgba(1, 1, 0));
		d.setParam("show_label_text", false);
		d.setParam("point_size", 5.0f);
		d.setParam("visibility", true);
	});
	addRule(sheet, "Splines", [](Properties& d) {
		d.setParam("color", rgba(1, 0.5f, 0.5f));
		d.setParam("smooth_spline", true);
		d.setParam("tube_thickness", 0.0);
		d.setParam("tube_end_t", 1.0);
		d.setParam("show_label_text", false);
		d.setParam("point_size", 0.0f);
		d.setParam("line_width", 1.0);
		d.setParam("visibility", true);
	});
	addRule(sheet, "Images", [](Properties& d) { d.setParam("visibility", false); });
	return sheet;
}

StyleSheet selectionBehaviorSheet()
{
	StyleSheet sheet(selectionBehavior);
	addRule(sheet, "*:focus", [](Properties& d) { d.setParam("visibility_outline", true); });
	// The percentage acts on each of the eight alphas separately, so proportions survive: a mesh
	// surface goes from 1.0 to 0.25, its cross section from about 0.1 to 0.025.
	addRule(sheet, "*:!selected:any-selected", [](Properties& d) { d.setParam("alpha", "-75%"); });
	addRule(sheet, "Keypoints:focus", [](Properties& d) {
		d.setParam("color", Eigen::Vector4d(1.0, 0.5, 0.0, 1.0));
		d.setParam("show_label_text", true);
	});
	addRule(sheet, "Images:focus", [](Properties& d) { d.setParam("visibility", true); });
	return sheet;
}

StyleSheet hiddenAttributesSheet()
{
	StyleSheet sheet(hiddenAttributes);
	// Sets all eight visibility names, so it also undoes the outline and the image visibility that
	// the focus rules of the preceding sheet switch on.
	addRule(sheet, R"(*[hidden="true"])", [](Properties& d) { d.setParam("visibility", false); });
	addRule(sheet, R"(*[[hidden="true"]])", [](Properties& d) { d.setParam("visibility", false); });
	addRule(sheet, R"(Meshes[[hidden_3d="true"]])", [](Properties& d) { d.setParam("visibility_surface", false); });
	addRule(sheet, R"(Meshes[hidden_3d="true"])", [](Properties& d) { d.setParam("visibility_surface", false); });
	return sheet;
}

StyleSheet projectiveVisualizationSheet()
{
	StyleSheet sheet(projectiveVisualization);
	addRule(sheet, R"(*[hidden_xrays="true"]:projective)", [](Properties& d) { d.setParam("visibility", false); });
	addRule(sheet, "Meshes:projective", [](Properties& d) {
		// A plain number replaces the alpha reached so far instead of scaling it, so a surface
		// dimmed to 0.25 by the selection sheet also ends at 0.1.
		d.setParam("alpha_surface", 0.1);
		d.setParam("outline_width", 2.0);
		d.setParam("visibility_outline", true);
	});
	return sheet;
}

// One rule per standard anatomy, in the table's key order; the selectors are built from their
// parts, since an identifier need not fit the selector grammar.
StyleSheet defaultAnatomyColorsSheet()
{
	StyleSheet sheet(defaultAnatomyColors);
	for (const auto& [identifier, entry] : AnatomiesInfo::instance().anatomies())
	{
		const Eigen::Vector4f color = entry.color;
		// The lambda holds its own copy of the colour. It replaces the white of all eight mesh
		// colour names, while the alphas stay separate until the fold.
		sheet.appendOrModify(SelectorElem(ContentType::Meshes, identifier), [color](Properties& d) { d.setParam("color", color); });
	}
	return sheet;
}

}

std::vector<StyleSheet> create()
{
	std::vector<StyleSheet> sheets;
	sheets.reserve(5);
	sheets.push_back(defaultValuesSheet());
	sheets.push_back(selectionBehaviorSheet());
	sheets.push_back(hiddenAttributesSheet());
	sheets.push_back(projectiveVisualizationSheet());
	sheets.push_back(defaultAnatomyColorsSheet());
	return sheets;
}

}

namespace Talvenor {

void ASCDisplayOptions::initDefaultStyles()
{
	// The loop keeps the returned vector alive until it ends; the non-const reference lets each
	// sheet be moved out instead of copied.
	for (AnatomyPlugin::StyleSheet& sheet : AnatomyPlugin::BuiltInStyleSheets::create())
		styleSheets.append(std::move(sheet));
}

}
