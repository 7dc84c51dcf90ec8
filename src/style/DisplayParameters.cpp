// The display parameters of ASCDisplayOptions: editor hints and the mirroring between the
// parameters and the rules of "Default Values" (and "Images:focus" of the selection sheet).

#include "style/ASCDisplayOptions.h"
#include "style/BuiltInStyleSheets.h"
#include "style/Selector.h"
#include "style/SelectorElem.h"

#include "host/core/String.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace Talvenor {

namespace {

using AnatomyPlugin::ContentType;
using AnatomyPlugin::Selector;
using AnatomyPlugin::SelectorElem;
using ImageDisplayMode = ASCDisplayOptions::ImageDisplayMode;
using GraphRenderMode = ASCDisplayOptions::GraphRenderMode;
namespace BuiltIn = AnatomyPlugin::BuiltInStyleSheets;

// Editor type code of enumerations in the host's property editor.
constexpr int enumType = 8;

// The mirrored rules, addressed by the canonical text of these selectors.
struct MirroredSelectors
{
	// This selector names no content type. declarationsOf compares canonical texts instead of
	// matching, so an "alpha" written in the Meshes rule is not read through it.
	Selector all{SelectorElem()};
	Selector meshes{SelectorElem(ContentType::Meshes)};
	Selector planes{SelectorElem(ContentType::Planes)};
	Selector keypoints{SelectorElem(ContentType::Keypoints)};
	Selector images{SelectorElem(ContentType::Images)};
	// Looked up in the selection sheet, whereas the other selectors here belong to "Default
	// Values".
	Selector focusedImages{SelectorElem(ContentType::Images, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"focus"})};
	Selector splines{SelectorElem(ContentType::Splines)};
	Selector pointClouds{SelectorElem(ContentType::PointClouds)};
	Selector graphs{SelectorElem(ContentType::Graphs)};
};

// Built at the first call, so the selectors do not depend on the initialisation order of globals
// in other source files. Later calls get the same object.
const MirroredSelectors& selectors()
{
	static const MirroredSelectors shared;
	return shared;
}

// "material_mode" texts, indexed by the material mode's number.
constexpr std::array<const char*, 6> meshMaterialTexts = {"uniform", "color", "texture", "shader", "face_label", "vertex_label"};
// Texture is 1 and color is 2 here, the reverse of the mesh texts. The position carries the
// meaning, so reordering a table changes which mode a text selects.
constexpr std::array<const char*, 4> pointCloudMaterialTexts = {"uniform", "texture", "color", "label"};

// The inverse of materialMode. A number outside the table gives an empty text: with the six mesh
// texts, 5 gives "vertex_label" and 6 gives "". No table holds an empty text, so materialMode
// turns that back into no mode.
template <std::size_t N>
std::string materialText(const std::array<const char*, N>& texts, int value)
{
	if (value < 0 || value >= static_cast<int>(N))
		return {};
	return texts[static_cast<std::size_t>(value)];
}

// The mode whose text equals the lower-cased text.
template <class E, std::size_t N>
std::optional<E> materialMode(const std::array<const char*, N>& texts, const std::optional<std::string>& text)
{
	// A missing text is no error: the empty result travels through SheetState to setMirrored,
	// which then leaves the parameter alone.
	if (!text)
		return std::nullopt;
	// Only the sheet's text is lowered, so the table entries must be lower case themselves.
	// "Face_Label" becomes "face_label", is found at index 4 and gives the mode numbered 4.
	const std::string lower = String::toLowerCopy(*text);
	for (std::size_t i = 0; i < N; ++i)
		if (lower == texts[i])
			return static_cast<E>(i);
	return std::nullopt;
}

// (visibility_surface, visibility_wireframe) of a mesh render mode; an unknown mode draws the
// surface only.
std::pair<bool, bool> meshVisibilities(GlMesh::RenderMode3d mode)
{
	switch (mode)
	{
	case GlMesh::RenderMode3d::SurfaceAndWireframe:
		return {true, true};
	case GlMesh::RenderMode3d::Wireframe:
		return {false, true};
	// Both flags off means Intersection, and readSheetState reads the pair back as such. Each of
	// the four pairs belongs to one mode, so a mode written to the sheet is recovered from it.
	case GlMesh::RenderMode3d::Intersection:
		return {false, false};
	default:
		return {true, false};
	}
}

// The C library's "%f", independent of the process locale.
std::string formatted(double value)
{
	return fmt::format("{:f}", value);
}

// The declarations of the first rule of the sheet whose selector has the selector's canonical
// text, or null.
const Properties* declarationsOf(const AnatomyPlugin::StyleSheet* sheet, const Selector& selector)
{
	if (!sheet)
		return nullptr;
	// Whole selector texts are compared, so a rule with several comma-separated alternatives is
	// not found through one of them. The returned pointer leads into the sheet and must not be
	// kept across a change to its rules.
	for (const auto& rule : sheet->styleRules)
		if (rule.selector.str() == selector.str())
			return &rule.declarations;
	return nullptr;
}

// Gives the same empty result for a missing rule as for a parameter that cannot be read, so
// readSheetState needs no null checks.
template <class T>
std::optional<T> read(const Properties* declarations, const char* name)
{
	if (!declarations)
		return std::nullopt;
	return declarations->param<T>(name);
}

// What the mirrored rules say about each parameter; empty where they say nothing readable.
struct SheetState
{
	std::optional<double> meshAlpha;
	// Combined from two flags of one rule; empty unless both can be read.
	std::optional<GlMesh::RenderMode3d> meshRenderMode;
	std::optional<bool> drawMeshCrossSections;
	std::optional<GlMesh::MaterialMode> meshMaterialMode;
	std::optional<bool> showPlanes;
	std::optional<bool> showLabels;
	std::optional<bool> showDebugLabels;
	// Combined from one flag in each sheet; empty unless both can be read.
	std::optional<ImageDisplayMode> showImages;
	std::optional<bool> showSplines;
	std::optional<bool> showPointclouds;
	std::optional<GlPointCloud::MaterialMode> pointcloudMaterialMode;
	// Combined from three flags of one rule; empty unless all three can be read.
	std::optional<GraphRenderMode> graphRenderMode;
};

// Collects plain values and keeps no pointer into either sheet, so the result stays usable after
// the sheets have been changed or moved.
SheetState readSheetState(const AnatomyPlugin::StyleSheet& defaults, const AnatomyPlugin::StyleSheet& selection)
{
	const MirroredSelectors& s = selectors();
	SheetState state;

	state.meshAlpha = read<double>(declarationsOf(&defaults, s.all), "alpha");

	const Properties* meshes = declarationsOf(&defaults, s.meshes);
	const auto surface = read<bool>(meshes, "visibility_surface");
	const auto wireframe = read<bool>(meshes, "visibility_wireframe");
	// One flag does not settle a mode: a visible surface alone could be Surface or
	// SurfaceAndWireframe. With both, this undoes meshVisibilities, so (false, true) gives
	// Wireframe.
	if (surface && wireframe)
	{
		if (*surface)
			state.meshRenderMode = *wireframe ? GlMesh::RenderMode3d::SurfaceAndWireframe : GlMesh::RenderMode3d::Surface;
		else
			state.meshRenderMode = *wireframe ? GlMesh::RenderMode3d::Wireframe : GlMesh::RenderMode3d::Intersection;
	}
	state.drawMeshCrossSections = read<bool>(meshes, "visibility_cross_section");
	state.meshMaterialMode = materialMode<GlMesh::MaterialMode>(meshMaterialTexts, read<std::string>(meshes, "material_mode"));

	state.showPlanes = read<bool>(declarationsOf(&defaults, s.planes), "visibility");

	const Properties* keypoints = declarationsOf(&defaults, s.keypoints);
	state.showLabels = read<bool>(keypoints, "show_label_text");
	state.showDebugLabels = read<bool>(keypoints, "show_label_text_debug");

	// The general rule and the focus rule together make one mode. Hidden in general but visible in
	// focus gives Focus; visible in general but hidden in focus gives Other.
	const auto all = read<bool>(declarationsOf(&defaults, s.images), "visibility");
	const auto focused = read<bool>(declarationsOf(&selection, s.focusedImages), "visibility");
	if (all && focused)
	{
		if (*all)
			state.showImages = *focused ? ImageDisplayMode::All : ImageDisplayMode::Other;
		else
			state.showImages = *focused ? ImageDisplayMode::Focus : ImageDisplayMode::None;
	}

	state.showSplines = read<bool>(declarationsOf(&defaults, s.splines), "visibility");

	const Properties* pointClouds = declarationsOf(&defaults, s.pointClouds);
	state.showPointclouds = read<bool>(pointClouds, "visibility");
	state.pointcloudMaterialMode =
		materialMode<GlPointCloud::MaterialMode>(pointCloudMaterialTexts, read<std::string>(pointClouds, "material_mode"));

	const Properties* graphs = declarationsOf(&defaults, s.graphs);
	const auto point = read<bool>(graphs, "visibility_point");
	const auto line = read<bool>(graphs, "visibility_line");
	const auto circle = read<bool>(graphs, "visibility_circle_visualization");
	if (point && line && circle)
	{
		// Other collects the combinations that no named mode writes. Point on with line and circle
		// off, for example, fails the first two tests and ends there.
		if (!*point && !*line && !*circle)
			state.graphRenderMode = GraphRenderMode::None;
		else if (*point && *line)
			state.graphRenderMode = *circle ? GraphRenderMode::DiameterEdges : GraphRenderMode::CurveEdges;
		else
			state.graphRenderMode = GraphRenderMode::Other;
	}
	return state;
}

}

// Sets the editor hints, then connects both directions of the mirroring: a changed parameter is
// written into its rule, and a changed sheet list is read back into the parameters. Each direction
// blocks the signal that would start the other, so one change does not run in circles.
void ASCDisplayOptions::setUpDisplayParameters()
{
	meshRenderMode.setLabel("Mesh render mode");
	meshRenderMode.setType(enumType);
	meshRenderMode.setAttribute("values", "Surface, Surface and Wireframe, Wireframe, Intersection");
	meshMaterialMode.setLabel("Mesh material mode");
	meshMaterialMode.setType(enumType);
	// In the order of meshMaterialTexts, since both lists go by the mode's number.
	meshMaterialMode.setAttribute("values", "Uniform, Color, Texture, Shader, Face Label, Vertex Label");
	drawMeshCrossSections.setLabel("Draw mesh cross sections");
	meshAlpha.setLabel("Default alpha");
	// The limits become "0.000000" and "1.000000", with a point as decimal separator in any
	// locale.
	meshAlpha.setAttribute("min", formatted(0.0));
	meshAlpha.setAttribute("max", formatted(1.0));
	meshAlpha.setAttribute("step", "0.1");
	showSplines.setLabel("Show splines");
	showImages.setLabel("Show images");
	showImages.setType(enumType);
	showImages.setAttribute("values", "None, Focus, All, Other");
	showPointclouds.setLabel("Show point clouds");
	pointcloudMaterialMode.setLabel("Point cloud material mode");
	pointcloudMaterialMode.setType(enumType);
	// Texture comes before Color, as in pointCloudMaterialTexts and unlike the mesh list.
	pointcloudMaterialMode.setAttribute("values", "Uniform, Texture, Color, Label");
	showPlanes.setLabel("Show planes");
	graphRenderMode.setLabel("Graph render mode");
	graphRenderMode.setType(enumType);
	graphRenderMode.setAttribute("values", "None, CurveEdges, DiameterEdges, Other");

	// Connects with m_mirroring as the receiver. The SignalBlockers further down name the same
	// receiver, which is how they address the mirroring's own connections.
	const auto forward = [this](const ParameterBase& parameter, std::function<void()> handler) {
		parameter.signalValueChanged.connect(&m_mirroring, std::move(handler));
	};
	// The value is copied when the handler runs, so the edit does not depend on the parameter
	// afterwards. The name is captured as a bare pointer and must therefore be a string literal or
	// live as long.
	const auto writeBool = [this](const Selector& selector, const char* name, const Parameter<bool>& parameter) {
		writeDefaultValues(selector, [name, value = parameter.value()](Properties& d) { d.setParam(name, value); });
	};

	// The handlers run after this function has returned, so they hold their own copy of writeBool;
	// a reference to the local would dangle.
	forward(showPlanes, [this, writeBool] { writeBool(selectors().planes, "visibility", showPlanes); });
	forward(drawMeshCrossSections, [this, writeBool] { writeBool(selectors().meshes, "visibility_cross_section", drawMeshCrossSections); });
	forward(meshAlpha, [this] {
		writeDefaultValues(selectors().all, [value = meshAlpha.value()](Properties& d) { d.setParam("alpha", value); });
	});
	styleSheets.signalValueChanged.connect(&m_mirroring, [this] { readParametersFromSheets(); });
	forward(meshRenderMode, [this] {
		writeDefaultValues(selectors().meshes, [flags = meshVisibilities(meshRenderMode.value())](Properties& d) {
			d.setParam("visibility_surface", flags.first);
			d.setParam("visibility_wireframe", flags.second);
		});
	});
	forward(meshMaterialMode, [this] {
		writeDefaultValues(selectors().meshes, [text = materialText(meshMaterialTexts, static_cast<int>(meshMaterialMode.value()))](Properties& d) {
			d.setParam("material_mode", text);
		});
	});
	forward(showLabels, [this, writeBool] { writeBool(selectors().keypoints, "show_label_text", showLabels); });
	forward(showDebugLabels, [this, writeBool] { writeBool(selectors().keypoints, "show_label_text_debug", showDebugLabels); });
	forward(showImages, [this] { writeShowImages(); });
	forward(showSplines, [this, writeBool] { writeBool(selectors().splines, "visibility", showSplines); });
	forward(showPointclouds, [this, writeBool] { writeBool(selectors().pointClouds, "visibility", showPointclouds); });
	forward(pointcloudMaterialMode, [this] {
		writeDefaultValues(selectors().pointClouds,
			[text = materialText(pointCloudMaterialTexts, static_cast<int>(pointcloudMaterialMode.value()))](Properties& d) {
				d.setParam("material_mode", text);
			});
	});
	forward(graphRenderMode, [this] {
		// Empty means that no flag is to be written, which differs from None, where all three are
		// written as false.
		std::optional<std::array<bool, 3>> flags;
		switch (graphRenderMode.value())
		{
		case GraphRenderMode::None:
			flags = std::array<bool, 3>{false, false, false};
			break;
		case GraphRenderMode::CurveEdges:
			flags = std::array<bool, 3>{true, true, false};
			break;
		case GraphRenderMode::DiameterEdges:
			flags = std::array<bool, 3>{true, true, true};
			break;
		default:
			break;
		}
		// Other writes nothing, but the rule is still found or appended.
		writeDefaultValues(selectors().graphs, [flags](Properties& d) {
			if (!flags)
				return;
			d.setParam("visibility_point", (*flags)[0]);
			d.setParam("visibility_line", (*flags)[1]);
			d.setParam("visibility_circle_visualization", (*flags)[2]);
		});
	});
}

// Applies the edit to the selector's rule in "Default Values". The blocker has to exist before the
// sheet is fetched and edited, because a signal raised by either step would otherwise lead to
// readParametersFromSheets in the middle of the write.
void ASCDisplayOptions::writeDefaultValues(const Selector& selector, const std::function<void(Properties&)>& edit)
{
	SignalBlocker suppress(styleSheets.signalValueChanged, m_mirroring);
	getOrAppendStyleSheet(BuiltIn::defaultValues).appendOrModify(selector, edit);
}

// Splits the mode into a general flag and a focus flag, which live in different sheets.
void ASCDisplayOptions::writeShowImages()
{
	bool all = false;
	bool focused = false;
	switch (showImages.value())
	{
	case ImageDisplayMode::None:
		break;
	case ImageDisplayMode::Focus:
		focused = true;
		break;
	case ImageDisplayMode::All:
		all = focused = true;
		break;
	default:
		// Other leaves both rules as they are and, unlike the graph mode of that name, does not
		// append any.
		return;
	}
	const MirroredSelectors& s = selectors();
	// One blocker spans both writes because the state between them is misleading. Going from None
	// to All, the general flag is already true while the focus flag is still false, which
	// readSheetState would take for Other.
	SignalBlocker suppress(styleSheets.signalValueChanged, m_mirroring);
	// One sheet after the other: appending the second may move the first.
	getOrAppendStyleSheet(BuiltIn::defaultValues).appendOrModify(s.images, [all](Properties& d) { d.setParam("visibility", all); });
	getOrAppendStyleSheet(BuiltIn::selectionBehavior).appendOrModify(s.focusedImages, [focused](Properties& d) {
		d.setParam("visibility", focused);
	});
}

// Takes over a value read from the sheets; an empty one leaves the parameter unchanged.
template <class T>
void ASCDisplayOptions::setMirrored(Parameter<T>& parameter, const std::optional<T>& value)
{
	if (!value)
		return;
	// Without this, setting the value would call the handler from setUpDisplayParameters, which
	// writes to the sheets that were just read.
	SignalBlocker suppress(parameter.signalValueChanged, m_mirroring);
	parameter.setValue(*value);
}

// The way back from the sheets to the parameters, run when the sheet list signals a change.
void ASCDisplayOptions::readParametersFromSheets()
{
	const StyleSheet* defaults = styleSheet(BuiltIn::defaultValues);
	const StyleSheet* selection = styleSheet(BuiltIn::selectionBehavior);
	// Both sheets are needed. If one is missing, the parameters mirrored only in the other are not
	// updated either.
	if (!defaults || !selection)
		return;
	// Everything is read before anything is set: listeners of the parameters may change the sheets.
	const SheetState state = readSheetState(*defaults, *selection);
	setMirrored(meshAlpha, state.meshAlpha);
	setMirrored<GlMesh::RenderMode3d>(meshRenderMode, state.meshRenderMode);
	setMirrored(drawMeshCrossSections, state.drawMeshCrossSections);
	setMirrored<GlMesh::MaterialMode>(meshMaterialMode, state.meshMaterialMode);
	setMirrored(showPlanes, state.showPlanes);
	setMirrored(showLabels, state.showLabels);
	setMirrored(showDebugLabels, state.showDebugLabels);
	setMirrored<ImageDisplayMode>(showImages, state.showImages);
	setMirrored(showSplines, state.showSplines);
	setMirrored(showPointclouds, state.showPointclouds);
	setMirrored<GlPointCloud::MaterialMode>(pointcloudMaterialMode, state.pointcloudMaterialMode);
	setMirrored<GraphRenderMode>(graphRenderMode, state.graphRenderMode);
}

}
