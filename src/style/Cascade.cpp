// The cascade: the rules that match one item, in cascade order, become one combined style.
//
// - Later rules win; within a rule the declarations apply in ascending byte order of their names,
//   so a part ("color_surface") beats its family name ("color") inside one rule.
// - A family name sets itself and its seven parts (StyleProperty::propertyNamesToOverwrite).
// - A value ending in "%" (not escaped by "\") changes the number reached so far by that
//   percentage; an alpha without a number starts from 1.
// - Other values are stored trimmed; names beginning with "color" get colours normalised to the
//   text "r g b a" (six decimals each) from "#RRGGBB", "#RRGGBBAA", three numbers or a keyword.
// - With "allow_object_attributes_override" true, the item's own colour, alpha and outline width
//   are applied after all rules.
// - Finally every alpha is multiplied into the fourth component of the colour of the same part and
//   removed, so the result holds colours as 4-vectors and no alpha name.
#include "style/StyleSheet.h"

#include "host/core/Log.h"
#include "style/StyleProperty.h"
#include "style/StyleText.h"

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace Talvenor::AnatomyPlugin {

namespace {

using StyleRule = StyleSheet::StyleRule;

bool isPercentage(const std::string& raw)
{
	return raw.size() >= 2 && raw.back() == '%' && raw[raw.size() - 2] != '\\';
}

std::string colorText(const Eigen::Vector4d& color)
{
	return fmt::format("{:f} {:f} {:f} {:f}", color[0], color[1], color[2], color[3]);
}

int hexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// "#RRGGBB" or "#RRGGBBAA"; anything else gives nothing.
std::optional<Eigen::Vector4d> hexColor(std::string_view text)
{
	if ((text.size() != 7 && text.size() != 9) || text.front() != '#')
		return std::nullopt;
	Eigen::Vector4d color(1.0, 1.0, 1.0, 1.0);
	for (std::size_t channel = 0; 1 + 2 * channel < text.size(); ++channel)
	{
		const int high = hexDigit(text[1 + 2 * channel]);
		const int low = hexDigit(text[2 + 2 * channel]);
		if (high < 0 || low < 0)
			return std::nullopt;
		color[static_cast<Eigen::Index>(channel)] = (high * 16 + low) / 255.0;
	}
	return color;
}

// The trimmed value of a declaration set on a name that begins with "color", in the first colour
// form that fits; a value that fits none stays as it is.
std::string normalizedColor(std::string_view trimmed, const std::string& raw)
{
	if (!trimmed.empty() && trimmed.front() == '#')
	{
		if (const auto color = hexColor(trimmed))
			return colorText(*color);
		return std::string(trimmed);
	}
	std::vector<double> numbers;
	if (PropertyValueTraits<std::vector<double>>::fromText(raw, numbers) && numbers.size() == 3)
		return std::string(trimmed) + " 1.0";
	const auto& colors = StyleProperty::namedColors();
	if (const auto found = colors.find(std::string(trimmed)); found != colors.end())
		return colorText(found->second);
	return std::string(trimmed);
}

// The percentage at the start of a raw value; infinite and NaN changes are refused like
// unreadable ones, since they would leave no usable number behind.
std::optional<double> percentage(const std::string& raw)
{
	const auto number = StyleText::leadingNumber(raw);
	if (!number || !std::isfinite(*number))
		return std::nullopt;
	return number;
}

// One pass of the cascade over the rules, starting from `base` when given.
Properties combineImpl(const std::vector<const StyleRule*>& rules, const Properties* base)
{
	Properties result = base ? *base : Properties();
	bool percentageReported = false;
	std::vector<const PropertiesDetail::Param*> ordered;
	for (const StyleRule* rule : rules)
	{
		if (!rule)
			continue;
		ordered.clear();
		for (const auto& param : rule->declarations.params())
			ordered.push_back(&param);
		std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

		for (const PropertiesDetail::Param* declaration : ordered)
		{
			const std::string& raw = declaration->value.text;
			const auto names = StyleProperty::propertyNamesToOverwrite(declaration->name);
			if (isPercentage(raw))
			{
				const auto change = percentage(raw);
				if (!change)
				{
					if (!percentageReported)
						Log::error("", "Could not parse as percentage " + raw);
					percentageReported = true;
					continue;
				}
				for (const std::string& name : names)
				{
					double value = 0.0;
					if (!result.param(name, value))
					{
						if (!StyleProperty::isAlphaPropertyName(name))
							continue;
						value = 1.0;
					}
					result.setParam(name, value * (1.0 + *change / 100.0));
				}
				continue;
			}
			const std::string_view trimmed = StyleText::trimmed(raw);
			for (const std::string& name : names)
			{
				if (name.compare(0, 5, "color") == 0)
					result.setParam(name, normalizedColor(trimmed, raw));
				else
					result.setParam(name, std::string(trimmed));
			}
		}
	}
	return result;
}

void foldAlphas(Properties& result)
{
	std::set<std::string> suffixes;
	for (const auto& param : result.params())
		if (StyleProperty::isAlphaPropertyName(param.name))
			suffixes.insert(param.name.substr(5));
	for (const std::string& suffix : suffixes)
	{
		Eigen::Vector4d color(1.0, 1.0, 1.0, 1.0);
		result.param("color" + suffix, color);
		double alpha = 1.0;
		result.param("alpha" + suffix, alpha);
		color[3] *= alpha;
		result.setParam("color" + suffix, color);
		result.removeParam("alpha" + suffix);
	}
}

}

Properties StyleRule::combine(const std::vector<const StyleRule*>& rules, std::optional<std::reference_wrapper<const Properties>> itemAttributes)
{
	Properties result = combineImpl(rules, nullptr);
	bool allowOverride = false;
	if (itemAttributes && result.param("allow_object_attributes_override", allowOverride) && allowOverride)
	{
		const StyleSheet overrides = StyleProperty::createObjectAttributesOverrideStyle(itemAttributes->get());
		std::vector<const StyleRule*> overrideRules;
		for (const StyleRule& rule : overrides.styleRules)
			overrideRules.push_back(&rule);
		result = combineImpl(overrideRules, &result);
	}
	foldAlphas(result);
	return result;
}

}
