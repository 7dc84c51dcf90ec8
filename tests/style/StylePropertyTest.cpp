/*
 * Checks how style property names and an object's display attributes become style declarations.
 * The name predicates and the family expansion work on plain strings and fix the boundary between
 * a name like "color_surface", which belongs to a family, and "colormap", which does not. Named
 * colours are compared entry by entry with a constant table kept here, so a change on either side
 * shows up as a mismatch. The override tests pass attributes in and inspect the single rule that
 * comes out, and the last test pins colormap preset names by their enum value.
 */
#include "style/StyleProperty.h"

#include "host/core/GlColormap.h"
#include "host/core/Properties.h"
#include "style/StyleSheet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::AnatomyPlugin;

namespace {

// The named-colour table of CSS Color Module Level 4, keyword and hexadecimal value.
const std::vector<std::pair<std::string, std::string>> cssNamedColors = {
	{"aliceblue", "#F0F8FF"},
	{"antiquewhite", "#FAEBD7"},
	{"aqua", "#00FFFF"},
	{"aquamarine", "#7FFFD4"},
	{"azure", "#F0FFFF"},
	{"beige", "#F5F5DC"},
	{"bisque", "#FFE4C4"},
	{"black", "#000000"},
	{"blanchedalmond", "#FFEBCD"},
	{"blue", "#0000FF"},
	{"blueviolet", "#8A2BE2"},
	{"brown", "#A52A2A"},
	{"burlywood", "#DEB887"},
	{"cadetblue", "#5F9EA0"},
	{"chartreuse", "#7FFF00"},
	{"chocolate", "#D2691E"},
	{"coral", "#FF7F50"},
	{"cornflowerblue", "#6495ED"},
	{"cornsilk", "#FFF8DC"},
	{"crimson", "#DC143C"},
	{"cyan", "#00FFFF"},
	{"darkblue", "#00008B"},
	{"darkcyan", "#008B8B"},
	{"darkgoldenrod", "#B8860B"},
	{"darkgray", "#A9A9A9"},
	{"darkgreen", "#006400"},
	{"darkgrey", "#A9A9A9"},
	{"darkkhaki", "#BDB76B"},
	{"darkmagenta", "#8B008B"},
	{"darkolivegreen", "#556B2F"},
	{"darkorange", "#FF8C00"},
	{"darkorchid", "#9932CC"},
	{"darkred", "#8B0000"},
	{"darksalmon", "#E9967A"},
	{"darkseagreen", "#8FBC8F"},
	{"darkslateblue", "#483D8B"},
	{"darkslategray", "#2F4F4F"},
	{"darkslategrey", "#2F4F4F"},
	{"darkturquoise", "#00CED1"},
	{"darkviolet", "#9400D3"},
	{"deeppink", "#FF1493"},
	{"deepskyblue", "#00BFFF"},
	{"dimgray", "#696969"},
	{"dimgrey", "#696969"},
	{"dodgerblue", "#1E90FF"},
	{"firebrick", "#B22222"},
	{"floralwhite", "#FFFAF0"},
	{"forestgreen", "#228B22"},
	{"fuchsia", "#FF00FF"},
	{"gainsboro", "#DCDCDC"},
	{"ghostwhite", "#F8F8FF"},
	{"gold", "#FFD700"},
	{"goldenrod", "#DAA520"},
	{"gray", "#808080"},
	{"green", "#008000"},
	{"greenyellow", "#ADFF2F"},
	{"grey", "#808080"},
	{"honeydew", "#F0FFF0"},
	{"hotpink", "#FF69B4"},
	{"indianred", "#CD5C5C"},
	{"indigo", "#4B0082"},
	{"ivory", "#FFFFF0"},
	{"khaki", "#F0E68C"},
	{"lavender", "#E6E6FA"},
	{"lavenderblush", "#FFF0F5"},
	{"lawngreen", "#7CFC00"},
	{"lemonchiffon", "#FFFACD"},
	{"lightblue", "#ADD8E6"},
	{"lightcoral", "#F08080"},
	{"lightcyan", "#E0FFFF"},
	{"lightgoldenrodyellow", "#FAFAD2"},
	{"lightgray", "#D3D3D3"},
	{"lightgreen", "#90EE90"},
	{"lightgrey", "#D3D3D3"},
	{"lightpink", "#FFB6C1"},
	{"lightsalmon", "#FFA07A"},
	{"lightseagreen", "#20B2AA"},
	{"lightskyblue", "#87CEFA"},
	{"lightslategray", "#778899"},
	{"lightslategrey", "#778899"},
	{"lightsteelblue", "#B0C4DE"},
	{"lightyellow", "#FFFFE0"},
	{"lime", "#00FF00"},
	{"limegreen", "#32CD32"},
	{"linen", "#FAF0E6"},
	{"magenta", "#FF00FF"},
	{"maroon", "#800000"},
	{"mediumaquamarine", "#66CDAA"},
	{"mediumblue", "#0000CD"},
	{"mediumorchid", "#BA55D3"},
	{"mediumpurple", "#9370DB"},
	{"mediumseagreen", "#3CB371"},
	{"mediumslateblue", "#7B68EE"},
	{"mediumspringgreen", "#00FA9A"},
	{"mediumturquoise", "#48D1CC"},
	{"mediumvioletred", "#C71585"},
	{"midnightblue", "#191970"},
	{"mintcream", "#F5FFFA"},
	{"mistyrose", "#FFE4E1"},
	{"moccasin", "#FFE4B5"},
	{"navajowhite", "#FFDEAD"},
	{"navy", "#000080"},
	{"oldlace", "#FDF5E6"},
	{"olive", "#808000"},
	{"olivedrab", "#6B8E23"},
	{"orange", "#FFA500"},
	{"orangered", "#FF4500"},
	{"orchid", "#DA70D6"},
	{"palegoldenrod", "#EEE8AA"},
	{"palegreen", "#98FB98"},
	{"paleturquoise", "#AFEEEE"},
	{"palevioletred", "#DB7093"},
	{"papayawhip", "#FFEFD5"},
	{"peachpuff", "#FFDAB9"},
	{"peru", "#CD853F"},
	{"pink", "#FFC0CB"},
	{"plum", "#DDA0DD"},
	{"powderblue", "#B0E0E6"},
	{"purple", "#800080"},
	{"rebeccapurple", "#663399"},
	{"red", "#FF0000"},
	{"rosybrown", "#BC8F8F"},
	{"royalblue", "#4169E1"},
	{"saddlebrown", "#8B4513"},
	{"salmon", "#FA8072"},
	{"sandybrown", "#F4A460"},
	{"seagreen", "#2E8B57"},
	{"seashell", "#FFF5EE"},
	{"sienna", "#A0522D"},
	{"silver", "#C0C0C0"},
	{"skyblue", "#87CEEB"},
	{"slateblue", "#6A5ACD"},
	{"slategray", "#708090"},
	{"slategrey", "#708090"},
	{"snow", "#FFFAFA"},
	{"springgreen", "#00FF7F"},
	{"steelblue", "#4682B4"},
	{"tan", "#D2B48C"},
	{"teal", "#008080"},
	{"thistle", "#D8BFD8"},
	{"tomato", "#FF6347"},
	{"turquoise", "#40E0D0"},
	{"violet", "#EE82EE"},
	{"wheat", "#F5DEB3"},
	{"white", "#FFFFFF"},
	{"whitesmoke", "#F5F5F5"},
	{"yellow", "#FFFF00"},
	{"yellowgreen", "#9ACD32"},
};

// Reads "#RRGGBB" as red, green and blue with an alpha of 1. A pair that does not start with a
// hexadecimal digit makes std::stoi throw, so such a typo in the table fails the test instead of
// passing as a colour.
Eigen::Vector4d fromHex(const std::string& hex)
{
	// Channel i starts at character 1 + 2i, which skips the '#': in "#F0F8FF" channel 1 is "F8",
	// 248, giving 248 / 255.0. The divisor must be a double, as integer division would turn 248
	// into 0.
	const auto channel = [&hex](int i) { return std::stoi(hex.substr(1 + 2 * static_cast<std::size_t>(i), 2), nullptr, 16) / 255.0; };
	return Eigen::Vector4d(channel(0), channel(1), channel(2), 1.0);
}

}

TEST(StyleProperty, NameTests)
{
	// One name with the answer expected from each of the three predicates, so a name accepted by
	// one family is also shown to be refused by the other two.
	struct Case
	{
		std::string name;
		bool color;
		bool alpha;
		bool visibility;
	};
	// A name belongs to a family when it is the family word itself or goes on with an underscore.
	// "color_" therefore counts although nothing follows, while "colors" and "visibilityx" do not.
	// Case matters, and the empty name belongs to no family.
	const std::vector<Case> cases = {
		{"color", true, false, false},
		{"color_", true, false, false},
		{"color_surface", true, false, false},
		{"colormap", false, false, false},
		{"colors", false, false, false},
		{"Color", false, false, false},
		{"col", false, false, false},
		{"", false, false, false},
		{"alpha", false, true, false},
		{"alpha_", false, true, false},
		{"alpha_foo", false, true, false},
		{"alphas", false, false, false},
		{"Alpha", false, false, false},
		{"visibility", false, false, true},
		{"visibility_outline", false, false, true},
		{"visibilityx", false, false, false},
		{"Visibility", false, false, false},
	};
	for (const auto& c : cases)
	{
		EXPECT_EQ(StyleProperty::isColorPropertyName(c.name), c.color) << c.name;
		EXPECT_EQ(StyleProperty::isAlphaPropertyName(c.name), c.alpha) << c.name;
		EXPECT_EQ(StyleProperty::isVisibilityPropertyName(c.name), c.visibility) << c.name;
	}
}

TEST(StyleProperty, FamilyNamesFanOutToTheirSevenParts)
{
	// The empty suffix stands for the family name itself, which makes eight names out of seven
	// parts.
	const std::vector<std::string> suffixes = {
		"", "_outline", "_surface", "_cross_section", "_wireframe", "_line", "_point", "_circle_visualization"};
	for (const std::string family : {"color", "alpha", "visibility"})
	{
		const auto names = StyleProperty::propertyNamesToOverwrite(family);
		std::set<std::string> expected;
		for (const auto& suffix : suffixes)
			expected.insert(family + suffix);
		// The size is checked apart from the set, because a set would hide a name returned twice.
		EXPECT_EQ(names.size(), 8u) << family;
		EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected) << family;
		const auto span = StyleProperty::familyNames(family);
		// Comparing vectors also compares order, so both functions must list the names in the same
		// sequence.
		EXPECT_EQ(std::vector<std::string>(span.begin(), span.end()), names) << family;
	}
	// Names that are not exactly a family word stand for themselves alone. "alpha_foo" passes
	// isAlphaPropertyName and still does not fan out, and a part such as "color_surface" is not
	// expanded again. familyNames answers with an empty span here, where propertyNamesToOverwrite
	// gives the name back.
	for (const std::string name : {"color_surface", "Color", "alpha_foo", "outline_width", "visibility_", ""})
	{
		EXPECT_EQ(StyleProperty::propertyNamesToOverwrite(name), std::vector<std::string>{name}) << name;
		EXPECT_TRUE(StyleProperty::familyNames(name).empty()) << name;
	}
}

TEST(StyleProperty, NamedColorsAreTheCssTable)
{
	const auto& colors = StyleProperty::namedColors();
	// Equal sizes, together with finding each keyword below, show that the lookup holds no extra
	// names.
	ASSERT_EQ(cssNamedColors.size(), 148u);
	EXPECT_EQ(colors.size(), 148u);
	for (const auto& [name, hex] : cssNamedColors)
	{
		const auto found = colors.find(name);
		// Has to be an ASSERT: the next check dereferences the iterator, which is undefined for
		// end().
		ASSERT_NE(found, colors.end()) << name;
		// Compared without tolerance, so the stored channels must be the very doubles that byte /
		// 255.0 gives.
		EXPECT_EQ(found->second, fromHex(hex)) << name;
	}
	// Literal values that do not pass through fromHex, so an error there cannot hide: 0x66, 0x33
	// and 0x99 are 102, 51 and 153, and divided by 255 they give 0.4, 0.2 and 0.6.
	EXPECT_EQ(colors.at("rebeccapurple"), Eigen::Vector4d(0.4, 0.2, 0.6, 1.0));
	EXPECT_EQ(colors.at("aliceblue"), Eigen::Vector4d(240 / 255.0, 248 / 255.0, 1.0, 1.0));
	EXPECT_EQ(colors.at("lime"), Eigen::Vector4d(0.0, 1.0, 0.0, 1.0));
	EXPECT_EQ(colors.at("gray"), colors.at("grey"));
	// Lookup is by exact text, with no case folding or trimming, so a caller has to normalise
	// first. The CSS keywords that are not fixed named colours are absent too.
	for (const std::string absent : {"Red", "RED", " red", "red ", "transparent", "currentcolor", ""})
		EXPECT_EQ(colors.count(absent), 0u) << absent;
	// The same address on a second call shows that one shared table is handed out by reference.
	EXPECT_EQ(&StyleProperty::namedColors(), &colors);
}

TEST(StyleProperty, OverrideSheetTakesColourAlphaAndOutlineWidth)
{
	Properties attributes;
	attributes.setParam("color", "0 1 0 1");
	attributes.setParam("alpha", " 0.5 ");
	// Near misses that must not reach the rule: wrong case, another spelling, and a part name
	// instead of the bare "alpha". Their values differ from the accepted ones, so a mix-up would
	// show in the checks below.
	attributes.setParam("Color", "red");
	attributes.setParam("colour", "red");
	attributes.setParam("alpha_surface", "0.1");
	attributes.setParam("outlineWidth", 2.0);

	const StyleSheet sheet = StyleProperty::createObjectAttributesOverrideStyle(attributes);
	EXPECT_EQ(sheet.name.value(), "");
	EXPECT_TRUE(sheet.enabled.value());
	ASSERT_EQ(sheet.styleRules.size(), 1u);
	const auto& rule = sheet.styleRules[0];
	EXPECT_TRUE(rule.selector.elements().empty());
	// One attribute, outlineWidth, yields two declarations: the width under its style name and a
	// switched-on visibility_outline. The order of the names is part of the check.
	EXPECT_EQ(rule.declarations.paramNames(), (std::vector<std::string>{"color", "alpha", "outline_width", "visibility_outline"}));
	EXPECT_EQ(rule.declarations.param<std::string>("color"), "0 1 0 1");
	// The blanks survive, so the text is passed on as given and whoever reads the declaration has
	// to cope with them.
	EXPECT_EQ(rule.declarations.param<std::string>("alpha"), " 0.5 ");
	EXPECT_EQ(rule.declarations.param<double>("outline_width"), 2.0);
	EXPECT_EQ(rule.declarations.param<bool>("visibility_outline"), true);
}

TEST(StyleProperty, OverrideSheetWithoutUsableAttributes)
{
	for (const char* width : {"", "abc", "2 mm"})
	{
		Properties attributes;
		attributes.setParam("hidden", "true");
		// The empty width stands for an attribute that is not set at all, not for one holding
		// empty text.
		if (*width)
			attributes.setParam("outlineWidth", width);
		const StyleSheet sheet = StyleProperty::createObjectAttributesOverrideStyle(attributes);
		// The rule is made even when it has nothing to declare, so indexing the first rule works
		// for a sheet without usable attributes.
		ASSERT_EQ(sheet.styleRules.size(), 1u) << width;
		EXPECT_EQ(sheet.styleRules[0].selector.str(), "");
		// "2 mm" is not read as 2: a width must be numeric as a whole. A rejected width also
		// leaves visibility_outline out.
		EXPECT_TRUE(sheet.styleRules[0].declarations.params().empty()) << width;
	}
}

TEST(GlColormap, TenNamedPresets)
{
	// A set, so that two presets sharing a name would bring the count below ten.
	std::set<std::string> names;
	for (int i = 0; i < GlColormap::presetCount; ++i)
	{
		const std::string name = GlColormap::presetToString(static_cast<GlColormap::Preset>(i));
		EXPECT_FALSE(name.empty()) << i;
		names.insert(name);
	}
	EXPECT_EQ(names.size(), 10u);
	EXPECT_EQ(GlColormap::presetToString(GlColormap::Grayscale), "Grayscale");
	// Ten is the first value past the last preset. Values outside the range on either side give an
	// empty name, which the loop above rules out for real presets.
	EXPECT_EQ(GlColormap::presetToString(static_cast<GlColormap::Preset>(10)), "");
	EXPECT_EQ(GlColormap::presetToString(static_cast<GlColormap::Preset>(-1)), "");
}
