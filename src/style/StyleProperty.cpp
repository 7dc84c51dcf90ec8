/*
 * Answers which family a style property name belongs to and which names a declaration sets,
 * supplies the named colours, and builds the sheet that carries an item's own attributes. The name
 * tables and the colour table are function-local statics, built at first use and handed out by
 * reference or span, so callers hold views of data that lives until the process ends. The override
 * sheet is built anew at each call through StyleSheet::appendOrModify, whose lookup by selector
 * text gathers its edits in a single rule.
 */
#include "style/StyleProperty.h"

#include "host/core/Properties.h"
#include "style/StyleSheet.h"

#include <array>

namespace Talvenor::AnatomyPlugin {

namespace {

// Tests for the family word alone or followed by an underscore. What comes after the underscore is
// not checked, so "color_x" belongs to the family "color" although familyNames does not list it.
bool isFamilyName(std::string_view name, std::string_view family)
{
	// substr shortens itself to a name that is too short, so "col" is compared as it is and fails.
	// Past this line the name is at least as long as the family word.
	if (name.substr(0, family.size()) != family)
		return false;
	// The underscore keeps longer words out: "color_line" has "_" at index 5 and passes,
	// "colormap" has "m" there and fails. The size test comes first because a name equal to the
	// family word has no character at that index.
	return name.size() == family.size() || name[family.size()] == '_';
}

// One row of the colour table, with channels from 0 to 255. The name is a plain pointer to a
// literal, which lets the rows be a compile-time constant.
struct NamedColor
{
	const char* name;
	int red;
	int green;
	int blue;
};

}

bool StyleProperty::isColorPropertyName(std::string_view name)
{
	return isFamilyName(name, "color");
}

bool StyleProperty::isAlphaPropertyName(std::string_view name)
{
	return isFamilyName(name, "alpha");
}

bool StyleProperty::isVisibilityPropertyName(std::string_view name)
{
	return isFamilyName(name, "visibility");
}

std::vector<std::string> StyleProperty::propertyNamesToOverwrite(const std::string& name)
{
	// An empty span means that the name is not one of the three family words. A part such as
	// "color_line" therefore gives just itself, and so does a name outside the families.
	const auto family = familyNames(name);
	if (family.empty())
		return {name};
	return {family.begin(), family.end()};
}

std::span<const std::string> StyleProperty::familyNames(std::string_view name)
{
	// The array size is fixed at 8. A name taken out without lowering the size would leave an
	// empty string at the end, which callers would treat as a property name.
	static const std::array<std::string, 8> colors = {"color", "color_outline", "color_surface", "color_cross_section",
		"color_wireframe", "color_line", "color_point", "color_circle_visualization"};
	// The order differs from that of the colours: index 4 is "color_wireframe" there but
	// "alpha_line" here. Parts of different families have to be paired by suffix, not by position.
	static const std::array<std::string, 8> alphas = {"alpha", "alpha_outline", "alpha_surface", "alpha_cross_section",
		"alpha_line", "alpha_point", "alpha_circle_visualization", "alpha_wireframe"};
	static const std::array<std::string, 8> visibilities = {"visibility", "visibility_outline", "visibility_surface",
		"visibility_cross_section", "visibility_line", "visibility_point", "visibility_circle_visualization", "visibility_wireframe"};
	if (name == "color")
		return colors;
	if (name == "alpha")
		return alphas;
	if (name == "visibility")
		return visibilities;
	// An empty span, which callers can loop over without a test of their own.
	return {};
}

const StyleProperty::ColorTable& StyleProperty::namedColors()
{
	// The lambda fills the table once, during the thread-safe initialisation of the static; later
	// calls return the finished map.
	static const ColorTable table = [] {
		static constexpr NamedColor rows[] = {
		{"aliceblue", 240, 248, 255},
		{"antiquewhite", 250, 235, 215},
		{"aqua", 0, 255, 255},
		{"aquamarine", 127, 255, 212},
		{"azure", 240, 255, 255},
		{"beige", 245, 245, 220},
		{"bisque", 255, 228, 196},
		{"black", 0, 0, 0},
		{"blanchedalmond", 255, 235, 205},
		{"blue", 0, 0, 255},
		{"blueviolet", 138, 43, 226},
		{"brown", 165, 42, 42},
		{"burlywood", 222, 184, 135},
		{"cadetblue", 95, 158, 160},
		{"chartreuse", 127, 255, 0},
		{"chocolate", 210, 105, 30},
		{"coral", 255, 127, 80},
		{"cornflowerblue", 100, 149, 237},
		{"cornsilk", 255, 248, 220},
		{"crimson", 220, 20, 60},
		{"cyan", 0, 255, 255},
		{"darkblue", 0, 0, 139},
		{"darkcyan", 0, 139, 139},
		{"darkgoldenrod", 184, 134, 11},
		{"darkgray", 169, 169, 169},
		{"darkgreen", 0, 100, 0},
		{"darkgrey", 169, 169, 169},
		{"darkkhaki", 189, 183, 107},
		{"darkmagenta", 139, 0, 139},
		{"darkolivegreen", 85, 107, 47},
		{"darkorange", 255, 140, 0},
		{"darkorchid", 153, 50, 204},
		{"darkred", 139, 0, 0},
		{"darksalmon", 233, 150, 122},
		{"darkseagreen", 143, 188, 143},
		{"darkslateblue", 72, 61, 139},
		{"darkslategray", 47, 79, 79},
		{"darkslategrey", 47, 79, 79},
		{"darkturquoise", 0, 206, 209},
		{"darkviolet", 148, 0, 211},
		{"deeppink", 255, 20, 147},
		{"deepskyblue", 0, 191, 255},
		{"dimgray", 105, 105, 105},
		{"dimgrey", 105, 105, 105},
		{"dodgerblue", 30, 144, 255},
		{"firebrick", 178, 34, 34},
		{"floralwhite", 255, 250, 240},
		{"forestgreen", 34, 139, 34},
		{"fuchsia", 255, 0, 255},
		{"gainsboro", 220, 220, 220},
		{"ghostwhite", 248, 248, 255},
		{"gold", 255, 215, 0},
		{"goldenrod", 218, 165, 32},
		{"gray", 128, 128, 128},
		{"green", 0, 128, 0},
		{"greenyellow", 173, 255, 47},
		{"grey", 128, 128, 128},
		{"honeydew", 240, 255, 240},
		{"hotpink", 255, 105, 180},
		{"indianred", 205, 92, 92},
		{"indigo", 75, 0, 130},
		{"ivory", 255, 255, 240},
		{"khaki", 240, 230, 140},
		{"lavender", 230, 230, 250},
		{"lavenderblush", 255, 240, 245},
		{"lawngreen", 124, 252, 0},
		{"lemonchiffon", 255, 250, 205},
		{"lightblue", 173, 216, 230},
		{"lightcoral", 240, 128, 128},
		{"lightcyan", 224, 255, 255},
		{"lightgoldenrodyellow", 250, 250, 210},
		{"lightgray", 211, 211, 211},
		{"lightgreen", 144, 238, 144},
		{"lightgrey", 211, 211, 211},
		{"lightpink", 255, 182, 193},
		{"lightsalmon", 255, 160, 122},
		{"lightseagreen", 32, 178, 170},
		{"lightskyblue", 135, 206, 250},
		{"lightslategray", 119, 136, 153},
		{"lightslategrey", 119, 136, 153},
		{"lightsteelblue", 176, 196, 222},
		{"lightyellow", 255, 255, 224},
		{"lime", 0, 255, 0},
		{"limegreen", 50, 205, 50},
		{"linen", 250, 240, 230},
		{"magenta", 255, 0, 255},
		{"maroon", 128, 0, 0},
		{"mediumaquamarine", 102, 205, 170},
		{"mediumblue", 0, 0, 205},
		{"mediumorchid", 186, 85, 211},
		{"mediumpurple", 147, 112, 219},
		{"mediumseagreen", 60, 179, 113},
		{"mediumslateblue", 123, 104, 238},
		{"mediumspringgreen", 0, 250, 154},
		{"mediumturquoise", 72, 209, 204},
		{"mediumvioletred", 199, 21, 133},
		{"midnightblue", 25, 25, 112},
		{"mintcream", 245, 255, 250},
		{"mistyrose", 255, 228, 225},
		{"moccasin", 255, 228, 181},
		{"navajowhite", 255, 222, 173},
		{"navy", 0, 0, 128},
		{"oldlace", 253, 245, 230},
		{"olive", 128, 128, 0},
		{"olivedrab", 107, 142, 35},
		{"orange", 255, 165, 0},
		{"orangered", 255, 69, 0},
		{"orchid", 218, 112, 214},
		{"palegoldenrod", 238, 232, 170},
		{"palegreen", 152, 251, 152},
		{"paleturquoise", 175, 238, 238},
		{"palevioletred", 219, 112, 147},
		{"papayawhip", 255, 239, 213},
		{"peachpuff", 255, 218, 185},
		{"peru", 205, 133, 63},
		{"pink", 255, 192, 203},
		{"plum", 221, 160, 221},
		{"powderblue", 176, 224, 230},
		{"purple", 128, 0, 128},
		{"rebeccapurple", 102, 51, 153},
		{"red", 255, 0, 0},
		{"rosybrown", 188, 143, 143},
		{"royalblue", 65, 105, 225},
		{"saddlebrown", 139, 69, 19},
		{"salmon", 250, 128, 114},
		{"sandybrown", 244, 164, 96},
		{"seagreen", 46, 139, 87},
		{"seashell", 255, 245, 238},
		{"sienna", 160, 82, 45},
		{"silver", 192, 192, 192},
		{"skyblue", 135, 206, 235},
		{"slateblue", 106, 90, 205},
		{"slategray", 112, 128, 144},
		{"slategrey", 112, 128, 144},
		{"snow", 255, 250, 250},
		{"springgreen", 0, 255, 127},
		{"steelblue", 70, 130, 180},
		{"tan", 210, 180, 140},
		{"teal", 0, 128, 128},
		{"thistle", 216, 191, 216},
		{"tomato", 255, 99, 71},
		{"turquoise", 64, 224, 208},
		{"violet", 238, 130, 238},
		{"wheat", 245, 222, 179},
		{"white", 255, 255, 255},
		{"whitesmoke", 245, 245, 245},
		{"yellow", 255, 255, 0},
		{"yellowgreen", 154, 205, 50},
		};
		ColorTable colors;
		// Room for every row up front, so that the map does not rehash while it is filled.
		colors.reserve(std::size(rows));
		// Dividing by 255.0 rather than 255 keeps the fraction: "orange" with 255, 165, 0 becomes
		// about (1, 0.647, 0, 1). emplace keeps the first entry of a name, so a second row with
		// the same name would have no effect.
		for (const NamedColor& row : rows)
			colors.emplace(row.name, Eigen::Vector4d(row.red / 255.0, row.green / 255.0, row.blue / 255.0, 1.0));
		return colors;
	}();
	return table;
}

StyleSheet StyleProperty::createObjectAttributesOverrideStyle(const Properties& attributes)
{
	StyleSheet sheet("");
	// This selector has no alternatives and so matches no item, which means StyleRule::filter does
	// not return the rule. Its declarations take effect where the rule is handed to
	// StyleRule::combine directly.
	const Selector everything;
	// This call appends the rule even when the item has neither attribute, so the sheet holds one
	// rule in every case. Capturing by reference is fine because the edit runs before
	// appendOrModify returns.
	sheet.appendOrModify(everything, [&attributes](Properties& declarations) {
		// Just the two family names are copied; an attribute such as "color_line" stays behind.
		// The parts are reached through the family name, which stands for its eight names in the
		// cascade.
		declarations.copyFrom(attributes, 0, [](const std::string& name) { return name == "color" || name == "alpha"; });
	});
	double width = 0.0;
	// An attribute that is absent or does not read as a number adds nothing. Otherwise the second
	// call finds the rule by the same selector text and adds to its declarations, next to the
	// colour and alpha already copied.
	if (attributes.param("outlineWidth", width))
		sheet.appendOrModify(everything, [width](Properties& declarations) {
			// An "outlineWidth" of 2.5 gives "outline_width" 2.5 and turns the outline on.
			// "visibility_outline" is a part, not a family name, so the other visibilities are
			// left alone.
			declarations.setParam("outline_width", width);
			declarations.setParam("visibility_outline", true);
		});
	return sheet;
}

}
