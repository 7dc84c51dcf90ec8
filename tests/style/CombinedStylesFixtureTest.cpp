// The combined style of every item of a small collection, written out as text and compared with a
// stored fixture, so that a change anywhere on the styling path that alters a single value, its
// kind or the order of the values shows up here.
//
// The collection and its sheets exercise what the cascade does: alpha folding, percentages (valid,
// unreadable, escaped, on numbers reached by earlier rules), hexadecimal, three-number, keyword and
// unreadable colours, item attributes overriding the sheets, items matched by many rules, and the
// display parameters mirrored into the built-in sheets.
#include "style/ASCDisplayOptions.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include "../support/TestMeshes.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvenor;
using AnatomyPlugin::ContentType;

namespace {

const std::string fixturePath = std::string(TALVENOR_TEST_FIXTURES) + "/combined-styles.txt";

using TestSupport::triangle;

struct FixtureItem
{
	std::string identifier;
	ContentType type;
	std::string key;
};

class StyledCollection
{
public:
	StyledCollection()
	{
		auto liver = std::make_unique<GenericAnatomicalStructure>();
		liver->meshes()["surface"] = triangle();
		liver->meshes()["hidden"] = triangle();
		liver->meshes()["hidden"].modify([](Properties& a) { a.setParam("hidden", "true"); });
		liver->meshes()["tinted"] = triangle();
		liver->meshes()["tinted"].modify([](Properties& a) {
			a.setParam("color", "0 1 0 1");
			a.setParam("alpha", 0.5);
			a.setParam("outlineWidth", 3.0);
			a.setParam("tag", "x");
		});
		liver->meshes()["named"] = triangle();
		liver->meshes()["named"].modify([](Properties& a) { a.setParam("color", " tomato "); });
		liver->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
		collection.addAnatomicalStructure("Talvenor.Liver", std::move(liver));

		// A dotted extension of a standard anatomy, hidden in 3D as a whole.
		auto part = std::make_unique<GenericAnatomicalStructure>();
		part->attributes().setParam("hidden_3d", "true");
		part->meshes()["surface"] = triangle();
		part->meshes()["surface"].modify([](Properties& a) { a.setParam("tag", "x"); });
		part->splines()["centerline"] = std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)});
		part->pointClouds()["cloud"] = std::make_unique<PointCloud>();
		collection.addAnatomicalStructure("Talvenor.Liver.Part", std::move(part));

		auto vertebra = std::make_unique<GenericAnatomicalStructure>();
		vertebra->attributes().setParam("hidden_xrays", "1");
		vertebra->keypoints()["tip"] = Eigen::Vector3d(0, 0, 1);
		vertebra->keypoints()["tip"].modify([](Properties& a) { a.setParam("color", "#00FF0080"); });
		vertebra->planes()["mid"] = Eigen::Vector4d(0, 0, 1, 0);
		vertebra->graphs()["tree"] = std::make_unique<Graph>();
		collection.addAnatomicalStructure("L1", std::move(vertebra));

		auto custom = std::make_unique<GenericAnatomicalStructure>();
		custom->attributes().setParam("hidden", "true");
		custom->meshes()["surface"] = triangle();
		custom->meshes()["surface"].modify([](Properties& a) {
			a.setParam("color", "blue");
			a.setParam("alpha", "-50%");
		});
		custom->planes()["cut"] = Eigen::Vector4d(1, 0, 0, 2);
		collection.addAnatomicalStructure("Custom", std::move(custom));

		ASCDisplayOptions& options = collection.components().getOrCreate<ASCDisplayOptions>();
		options.meshAlpha = 0.8;
		options.meshRenderMode = GlMesh::RenderMode3d::SurfaceAndWireframe;
		options.drawMeshCrossSections = true;
		options.showPlanes = true;
		options.showImages = ASCDisplayOptions::ImageDisplayMode::Focus;
		options.graphRenderMode = ASCDisplayOptions::GraphRenderMode::DiameterEdges;
		options.pointcloudMaterialMode = GlPointCloud::MaterialMode::Label;

		AnatomyPlugin::StyleSheet& sheet = options.getOrAppendStyleSheet("Fixture");
		const auto add = [&sheet](const char* selector, std::vector<std::pair<const char*, const char*>> declarations) {
			ASSERT_TRUE(sheet.appendOrModify(AnatomyPlugin::Selector::parse(selector), [&declarations](Properties& d) {
				for (const auto& [name, value] : declarations)
					d.setParam(name, value);
			})) << selector;
		};
		add("Meshes#Talvenor.Liver/surface:focus", {{"color", "#FF000080"}, {"alpha_outline", "0.5"}});
		add("Keypoints", {{"color", " 0.5 0.5 0.5 "}, {"alpha", "50%"}, {"point_size", "20%"}});
		add("Planes", {{"color", "Red"}, {"alpha_surface", "0.3"}, {"plane_normal_length", "5%"}});
		add("Splines", {{"color_line", "#12345"}, {"line_width", "150%"}, {"tube_thickness", "50\\%"}, {"alpha_line", "50% "}});
		add("PointClouds", {{"alpha", "abc%"}, {"point_size", "-20%"}, {"color", "rebeccapurple"}, {"color_point", "#0a0B0c"}});
		add("Graphs", {{"colormap", "red"}, {"color_point", "#0000ff"}, {"alpha_point", "0.5 "}, {"line_width", "inf%"}});
		add("*#Custom", {{"alpha", "0.8"}, {"color_wireframe", "1 0 0"}});
		add("*#Custom:focus", {{"alpha", "-50%"}, {"outline_width", "1e400%"}});
		add("Meshes[[tag=\"x\"]]", {{"outline_width", "50%"}, {"alpha_surface", "-10%"}});
		add("*#L1,Meshes#Talvenor.Liver", {{"visibility_point", "  true\t"}, {"color_circle_visualization", "#80808080"}});
		add("Meshes:projective", {{"alpha", "200%"}, {"color", "gray"}});
		// Names outside the families: colours without an alpha stay text, alphas without a colour
		// fold into white.
		add("Images", {{"alpha_zeta", "0.5"}, {"alpha_beta", "25%"}, {"color_label", "navy"}, {"colorful", "#ABCDEF"},
						  {"color_beta", "1 2"}, {"color_cross_section", "0.25, 0.5,0.75"}});

		// A disabled sheet takes no part.
		options.getOrAppendStyleSheet("Disabled").appendOrModify(
			AnatomyPlugin::Selector::parse("*"), [](Properties& d) { d.setParam("color", "black"); });
		options.styleSheets[options.styleSheets.size() - 1].enabled = false;
	}

	const ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	GenericASC collection;
	const std::vector<FixtureItem> items = {
		{"Talvenor.Liver", ContentType::Meshes, "surface"},
		{"Talvenor.Liver", ContentType::Meshes, "hidden"},
		{"Talvenor.Liver", ContentType::Meshes, "tinted"},
		{"Talvenor.Liver", ContentType::Meshes, "named"},
		{"Talvenor.Liver", ContentType::Keypoints, "tip"},
		{"Talvenor.Liver.Part", ContentType::Meshes, "surface"},
		{"Talvenor.Liver.Part", ContentType::Splines, "centerline"},
		{"Talvenor.Liver.Part", ContentType::PointClouds, "cloud"},
		{"L1", ContentType::Keypoints, "tip"},
		{"L1", ContentType::Planes, "mid"},
		{"L1", ContentType::Graphs, "tree"},
		{"L1", ContentType::Images, "missing"},
		{"Custom", ContentType::Meshes, "surface"},
		{"Custom", ContentType::Planes, "cut"},
		{"Absent", ContentType::Meshes, "surface"},
	};
	const std::vector<std::optional<std::set<std::string>>> states = {
		std::nullopt, std::set<std::string>{"focus"}, std::set<std::string>{"any-selected", "projective"}};
};

std::string statesText(const std::optional<std::set<std::string>>& states)
{
	if (!states)
		return "(none)";
	std::string text;
	for (const std::string& state : *states)
		text += (text.empty() ? "" : " ") + state;
	return text;
}

// One line per value: name, value kind (as its number) and stored text in quotes; type codes,
// attributes and defaults only where there are any.
void writeStyle(std::ostream& out, const Properties& style)
{
	for (const auto& param : style.params())
	{
		out << "  " << param.name << " [" << static_cast<int>(param.value.kind) << "] \"" << param.value.text << '"';
		if (param.type != PropertiesDetail::Unspecified)
			out << " type=" << static_cast<int>(param.type);
		for (const auto& [name, text] : param.attributes)
			out << " @" << name << "=" << text;
		if (param.defaultValue)
			out << " default=" << param.defaultValue->text;
		out << '\n';
	}
	if (!style.name().empty() || !style.attributes().empty() || style.numSubProperties() != 0)
		out << "  (block name, attributes or sub-blocks)\n";
}

std::string combinedStylesText(StyledCollection& fixture)
{
	std::ostringstream out;
	const ASCDisplayOptions& options = fixture.options();
	for (const FixtureItem& item : fixture.items)
		for (const auto& states : fixture.states)
		{
			out << item.identifier << " " << item.type << " " << item.key << " : " << statesText(states) << '\n';
			writeStyle(out, options.combinedStyles(fixture.collection, item.identifier, item.type, item.key, states));
		}
	return out.str();
}

std::string fileText(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

}

TEST(CombinedStylesFixture, EveryItemKeepsItsCombinedStyle)
{
	StyledCollection fixture;
	const std::string expected = fileText(fixturePath);
	// A second restyle of the unchanged collection may reuse what the first one found.
	const std::string first = combinedStylesText(fixture);
	const std::string actual = first == expected ? combinedStylesText(fixture) : first;
	if (actual == expected)
		return;

	// The whole text goes next to the build for inspection; the first differing line is reported.
	const std::string actualPath = std::string(TALVENOR_BINARY_DIR) + "/combined-styles.actual.txt";
	std::ofstream(actualPath, std::ios::binary) << actual;
	std::istringstream a(actual);
	std::istringstream e(expected);
	std::string actualLine;
	std::string expectedLine;
	for (int line = 1;; ++line)
	{
		const bool moreActual = static_cast<bool>(std::getline(a, actualLine));
		const bool moreExpected = static_cast<bool>(std::getline(e, expectedLine));
		if (!moreActual && !moreExpected)
			break;
		if (!moreActual || !moreExpected || actualLine != expectedLine)
		{
			ADD_FAILURE() << "line " << line << "\n  expected: " << (moreExpected ? expectedLine : "(end)")
						  << "\n  actual:   " << (moreActual ? actualLine : "(end)") << "\nwhole text in " << actualPath;
			break;
		}
	}
}
