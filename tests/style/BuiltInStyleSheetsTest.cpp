/*
 * Checks that the built-in style sheets declare the expected rules, and that those rules give the
 * expected look once resolved. Two tests read the result of create() directly and address sheets
 * and rules by zero-based index, so reordering either breaks the tables here. The fixture tests
 * build a small collection instead and resolve styles through its ASCDisplayOptions component,
 * where index 4 is again the anatomy colour sheet. Several expected values come from more than one
 * sheet, a later one overriding or scaling what an earlier one set.
 */
#include "style/BuiltInStyleSheets.h"

#include "DisplayOptionsTestSupport.h"

#include "collections/AnatomiesInfo.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "../support/TestMeshes.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::DisplayOptionsTest;
using AnatomyPlugin::ContentType;
using AnatomyPlugin::StyleSheet;
using PropertiesDetail::ValueKind;
namespace BuiltIn = AnatomyPlugin::BuiltInStyleSheets;

namespace {

using TestSupport::triangle;

std::unique_ptr<SharedImageSet> image()
{
	return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), true));
}

// Anatomy colours are stored as floats but resolved styles are read as doubles, so comparisons
// against the widened value allow a tolerance of 1e-6.
Eigen::Vector4d doubleColor(const Eigen::Vector4f& color)
{
	return color.cast<double>();
}

// Every kind of item, in structures that exercise the built-in sheets.
class BuiltInStyles : public ::testing::Test
{
protected:
	// The liver pair carries no attributes, the last three structures carry one hiding attribute
	// each on the structure itself, and L1 carries its attributes on single meshes. That separates
	// the two selector forms: [..] reaches a structure's attribute, as hidden_xrays on NoXRay
	// shows, while [[..]] is there for the item's own.
	void SetUp() override
	{
		add("Talvenor.Liver", {});
		add("Talvenor.Liver.Segment4", {});
		add("L1", {});
		add("Hidden", {{"hidden", "true"}});
		add("NoSurface", {{"hidden_3d", "true"}});
		add("NoXRay", {{"hidden_xrays", "true"}});
		// L1 must already have been added, because the lookup result is dereferenced at once.
		collection.anatomicalStructureByIdentifier("L1")->meshes()["plain"].modify([](Properties& a) { a.setParam("hidden", "true"); });
		collection.anatomicalStructureByIdentifier("L1")->meshes()["surfaceless"].modify([](Properties& a) { a.setParam("hidden_3d", "true"); });
	}

	// Gives each structure the same item keys, so a test can ask for "plain", "surfaceless", "tip"
	// or "scan" on any identifier. The attributes go on the structure, not on its items.
	void add(const std::string& identifier, const std::map<std::string, std::string>& attributes)
	{
		auto s = std::make_unique<GenericAnatomicalStructure>();
		for (const char* key : {"plain", "surfaceless"})
			s->meshes()[key] = triangle();
		s->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
		s->images()["scan"] = image();
		for (const auto& [name, value] : attributes)
			s->attributes().setParam(name, value);
		collection.addAnatomicalStructure(identifier, std::move(s));
	}

	// Pseudo-classes are handed on as given, so callers spell out negated states such as
	// "!selected" themselves; a rule that needs one is not met by merely leaving "selected" out.
	Properties style(const std::string& identifier, ContentType type, const std::string& key, std::set<std::string> pseudoClasses = {})
	{
		return options().combinedStyles(collection, identifier, type, key, pseudoClasses);
	}

	// Repeated calls reach the same component, which is why a sheet disabled through this
	// reference affects later style() calls in the same test.
	ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	// GoogleTest constructs a new fixture for each test, so changes to the structures or sheets do
	// not carry over.
	GenericASC collection;
};

}

TEST(BuiltInStyleSheets, NamesOrderAndRules)
{
	const std::vector<StyleSheet> sheets = BuiltIn::create();
	// Stops the test here if the count is wrong, since the loops below index the sheets without
	// further checks.
	ASSERT_EQ(sheets.size(), 5u);
	const std::vector<std::string> names = {"Default Values", "Talvenor System Selection behavior", "Talvenor System Hidden Attributes",
		"Talvenor System Projective visualization", "Talvenor System Default Anatomy Colors"};
	// Holds lists for the first four sheets; the selectors of the fifth are derived from the
	// anatomy table further down, hence the i < 4 guard.
	const std::vector<std::vector<std::string>> selectors = {
		{"*", "Meshes", "Planes", "Keypoints", "Graphs", "PointClouds", "Splines", "Images"},
		{"*:focus", "*:!selected:any-selected", "Keypoints:focus", "Images:focus"},
		{R"(*[hidden="true"])", R"(*[[hidden="true"]])", R"(Meshes[[hidden_3d="true"]])", R"(Meshes[hidden_3d="true"])"},
		{R"(*[hidden_xrays="true"]:projective)", "Meshes:projective"},
	};
	for (std::size_t i = 0; i < 5; ++i)
	{
		EXPECT_EQ(sheets[i].name.value(), names[i]);
		EXPECT_TRUE(sheets[i].enabled.value());
		if (i < 4)
		{
			EXPECT_EQ(selectorTexts(sheets[i]), selectors[i]) << names[i];
		}
	}

	const auto& anatomies = AnatomiesInfo::instance().anatomies();
	// One rule per anatomy is required before the loop may index styleRules with a running
	// counter.
	ASSERT_EQ(sheets[4].styleRules.size(), anatomies.size());
	EXPECT_EQ(anatomies.size(), 83u);
	std::size_t i = 0;
	for (const auto& [identifier, entry] : anatomies)
	{
		// Rules must come in the iteration order of the anatomy map, because both are walked in
		// step. The entry "L1", for example, must yield "Meshes#L1".
		const auto& rule = sheets[4].styleRules[i++];
		EXPECT_EQ(rule.selector.str(), "Meshes#" + identifier);
		// Declaring the family name alone is enough, since the cascade spreads it to
		// color_surface, color_outline and the other parts.
		EXPECT_EQ(rule.declarations.paramNames(), std::vector<std::string>{"color"});
		EXPECT_EQ(rule.declarations.param<Eigen::Vector4f>("color"), entry.color) << identifier;
	}
}

TEST(BuiltInStyleSheets, DeclarationsAreStoredWithTheirKinds)
{
	const std::vector<StyleSheet> sheets = BuiltIn::create();
	// A missing declaration gives nullopt, which equals no kind, so it shows up as a failed
	// comparison instead of a null dereference.
	const auto kindOf = [&](std::size_t sheet, std::size_t rule, const std::string& name) {
		const PropertiesDetail::Param* p = sheets[sheet].styleRules[rule].declarations.findParam(name);
		return p ? std::optional<ValueKind>(p->value.kind) : std::nullopt;
	};
	struct Case
	{
		std::size_t sheet, rule;
		const char* name;
		ValueKind kind;
		const char* text;
	};
	// The stored kind belongs to the single declaration, not to the name: point_size is a Float in
	// rule 3 and a Double in rule 4. Relative values such as "-90%" must stay Text, because they
	// become numbers only when the cascade applies them to an earlier value.
	const Case cases[] = {
		{0, 0, "color", ValueKind::Text, "white"},
		{0, 0, "alpha", ValueKind::Double, "1"},
		{0, 0, "allow_object_attributes_override", ValueKind::Bool, "true"},
		{0, 1, "color_surface", ValueKind::Vec4f, "1 1 1 1"},
		{0, 1, "alpha_cross_section", ValueKind::Text, "-90%"},
		{0, 1, "outline_width", ValueKind::Double, "2"},
		{0, 1, "material_mode", ValueKind::Text, "uniform"},
		{0, 2, "plane_normal_length", ValueKind::Double, "10"},
		{0, 3, "point_size", ValueKind::Float, "5"},
		{0, 3, "label_pixel_offset", ValueKind::Vec2d, "6 0"},
		{0, 4, "point_size", ValueKind::Double, "8"},
		{0, 4, "color_circle_visualization", ValueKind::Vec4f, "0 1 0 1"},
		{0, 4, "line_blending_node_feature_name", ValueKind::Text, ""},
		{0, 4, "colormap", ValueKind::Text, "Grayscale"},
		{0, 5, "point_size", ValueKind::Float, "5"},
		{0, 6, "color", ValueKind::Vec4f, "1 0.5 0.5 1"},
		{0, 6, "tube_end_t", ValueKind::Double, "1"},
		{0, 6, "point_size", ValueKind::Float, "0"},
		{0, 7, "visibility", ValueKind::Bool, "false"},
		{1, 1, "alpha", ValueKind::Text, "-75%"},
		{1, 2, "color", ValueKind::Vec4d, "1 0.5 0 1"},
		{3, 1, "alpha_surface", ValueKind::Double, "0.1"},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(kindOf(c.sheet, c.rule, c.name), c.kind) << c.sheet << "/" << c.rule << " " << c.name;
		EXPECT_EQ(sheets[c.sheet].styleRules[c.rule].declarations.param<std::string>(c.name), c.text) << c.sheet << "/" << c.rule << " " << c.name;
	}
	// Declaration counts for the eight rules of the first sheet, in selector order from "*" to
	// "Images". They catch an added or dropped declaration that the table above does not list.
	const std::size_t counts[] = {4, 15, 5, 7, 15, 4, 8, 1};
	for (std::size_t r = 0; r < 8; ++r)
		EXPECT_EQ(sheets[0].styleRules[r].declarations.paramNames().size(), counts[r]) << r;
}

TEST_F(BuiltInStyles, StandardAnatomiesGetTheirColourAndLoseItWithTheSheet)
{
	const auto& anatomies = AnatomiesInfo::instance().anatomies();
	const Eigen::Vector4d liver = doubleColor(anatomies.at("Talvenor.Liver").color);
	for (const char* identifier : {"Talvenor.Liver", "Talvenor.Liver.Segment4"})
	{
		const Properties s = style(identifier, ContentType::Meshes, "plain");
		// The anatomy sheet declares just "color", yet it must also replace the white
		// color_surface of the first sheet, because a later family name overrides an earlier part.
		for (const char* name : {"color", "color_surface", "color_outline", "color_wireframe"})
		{
			const auto color = s.param<Eigen::Vector4d>(name);
			ASSERT_TRUE(color) << identifier << " " << name;
			EXPECT_TRUE(color->isApprox(liver, 1e-6)) << identifier << " " << name << ": " << color->transpose();
		}
	}
	EXPECT_TRUE(style("L1", ContentType::Meshes, "plain").param<Eigen::Vector4d>("color")->isApprox(doubleColor(anatomies.at("L1").color), 1e-6));
	// Keypoints of a standard anatomy keep the keypoint colour.
	EXPECT_TRUE(style("Talvenor.Liver", ContentType::Keypoints, "tip").param<Eigen::Vector4d>("color")->isApprox(Eigen::Vector4d(1, 1, 0, 1)));

	// Without this sheet the surface falls back to the "1 1 1 1" that the Meshes rule of the first
	// sheet declares.
	options().styleSheets[4].enabled = false;
	EXPECT_TRUE(style("Talvenor.Liver", ContentType::Meshes, "plain").param<Eigen::Vector4d>("color_surface")->isApprox(Eigen::Vector4d(1, 1, 1, 1)));
}

TEST_F(BuiltInStyles, HiddenAttributesHideStructuresItemsAndSurfaces)
{
	struct Case
	{
		const char* identifier;
		const char* key;
		bool visible;
		bool surface;
	};
	// Being hidden clears every visibility checked here, while hidden_3d takes away the surface
	// and leaves the line visible.
	const Case cases[] = {
		{"Talvenor.Liver", "plain", true, true},
		{"Hidden", "plain", false, false},
		{"L1", "plain", false, false},          // item attribute hidden
		{"NoSurface", "plain", true, false},   // structure attribute hidden_3d
		{"L1", "surfaceless", true, false},    // item attribute hidden_3d
	};
	for (const Case& c : cases)
	{
		const Properties s = style(c.identifier, ContentType::Meshes, c.key);
		EXPECT_EQ(s.param<bool>("visibility"), c.visible) << c.identifier << " " << c.key;
		EXPECT_EQ(s.param<bool>("visibility_line"), c.visible) << c.identifier << " " << c.key;
		EXPECT_EQ(s.param<bool>("visibility_surface"), c.surface) << c.identifier << " " << c.key;
	}
	// The hidden rules start with "*", so they must reach keypoints as well as meshes.
	EXPECT_EQ(style("Hidden", ContentType::Keypoints, "tip").param<bool>("visibility"), false);
}

TEST_F(BuiltInStyles, ProjectiveViewsHideXRayStructuresAndOutlineMeshes)
{
	EXPECT_EQ(style("NoXRay", ContentType::Meshes, "plain", {"projective"}).param<bool>("visibility"), false);
	EXPECT_EQ(style("NoXRay", ContentType::Meshes, "plain", {"!projective"}).param<bool>("visibility"), true);

	const Properties projected = style("Talvenor.Liver", ContentType::Meshes, "plain", {"projective"});
	// The projective rule sets alpha_surface to 0.1, and the cascade multiplies it into the fourth
	// component of the surface colour, whose own alpha is 1.
	EXPECT_NEAR(projected.param<Eigen::Vector4d>("color_surface")->w(), 0.1, 1e-9);
	EXPECT_EQ(projected.param<double>("outline_width"), 2.0);
	EXPECT_EQ(projected.param<bool>("visibility_outline"), true);
	EXPECT_EQ(style("Talvenor.Liver", ContentType::Meshes, "plain", {"!projective"}).param<bool>("visibility_outline"), false);
}

TEST_F(BuiltInStyles, FocusAndSelectionChangeTheLook)
{
	// Items of other structures fade while something is selected.
	const Properties faded = style("Talvenor.Liver", ContentType::Meshes, "plain", {"!selected", "any-selected"});
	// The default alpha of 1 changed by "-75%" gives 1 * (1 - 0.75) = 0.25. The rule needs both
	// pseudo-classes, so the selected item below keeps its full alpha.
	EXPECT_NEAR(faded.param<Eigen::Vector4d>("color_surface")->w(), 0.25, 1e-9);
	const Properties selected = style("Talvenor.Liver", ContentType::Meshes, "plain", {"selected", "any-selected"});
	EXPECT_NEAR(selected.param<Eigen::Vector4d>("color_surface")->w(), 1.0, 1e-9);

	EXPECT_EQ(style("Talvenor.Liver", ContentType::Meshes, "plain", {"focus"}).param<bool>("visibility_outline"), true);

	const Properties keypoint = style("L1", ContentType::Keypoints, "tip", {"focus"});
	// The orange comes from the Keypoints:focus rule and replaces the yellow that unfocused
	// keypoints have.
	EXPECT_TRUE(keypoint.param<Eigen::Vector4d>("color")->isApprox(Eigen::Vector4d(1.0, 0.5, 0.0, 1.0)));
	EXPECT_EQ(keypoint.param<bool>("show_label_text"), true);
	EXPECT_EQ(style("L1", ContentType::Keypoints, "tip", {"!focus"}).param<bool>("show_label_text"), false);

	// Images start out invisible through the first sheet, and focus alone switches them on.
	EXPECT_EQ(style("L1", ContentType::Images, "scan", {"focus"}).param<bool>("visibility"), true);
	EXPECT_EQ(style("L1", ContentType::Images, "scan", {"!focus"}).param<bool>("visibility"), false);
}
