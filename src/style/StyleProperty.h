// Knowledge about style property names shared by the rules and the cascade.
//
// The families "color", "alpha" and "visibility" each stand for themselves and seven parts, formed
// with the suffixes "_outline", "_surface", "_cross_section", "_wireframe", "_line", "_point" and
// "_circle_visualization"; a declaration of a family name sets all eight names.
#pragma once

#include <Eigen/Core>

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Talvenor {
class Properties;
}

namespace Talvenor::AnatomyPlugin {

class StyleSheet;

class StyleProperty
{
public:
	using ColorTable = std::unordered_map<std::string, Eigen::Vector4d>;

	// "color" itself or a name beginning with "color_"; likewise for the other two families.
	static bool isColorPropertyName(std::string_view name);
	static bool isAlphaPropertyName(std::string_view name);
	static bool isVisibilityPropertyName(std::string_view name);

	// The names a declaration of `name` sets: a family name gives itself and its seven parts, any
	// other name (parts included) itself alone.
	static std::vector<std::string> propertyNamesToOverwrite(const std::string& name);
	// The eight names that propertyNamesToOverwrite gives for a family name, in its order, and
	// nothing for any other name; without allocating, for the cascade.
	static std::span<const std::string> familyNames(std::string_view name);

	// The 148 CSS named colours (lower-case keywords, both "gray" and "grey" spellings,
	// "rebeccapurple"; no "transparent"), each channel the 8-bit value / 255, alpha 1. Built once,
	// read-only afterwards.
	static const ColorTable& namedColors();

	// A sheet with one rule under the empty selector that lets an item's own attributes override
	// its style: the attributes "color" and "alpha" are copied as they are, and an "outlineWidth"
	// that reads as a number w sets "outline_width" to w and "visibility_outline" to true.
	static StyleSheet createObjectAttributesOverrideStyle(const Properties& attributes);
};

}
