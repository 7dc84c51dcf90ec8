/*
 * Stores, restores, filters and edits style rules. A rule writes its selector as text and its
 * declarations as a sub-block, to which writeEditorHints adds what the property editor needs, and
 * reads both back in configure. In a sheet, the appendOrModify overloads lead to modify, which
 * finds or appends the rule with the same selector text, runs the caller's edit on its
 * declarations and then announces the change. Signals are blocked around the inner steps, so that
 * listeners hear of the finished state.
 */
#include "style/StyleSheet.h"

#include "host/core/GlColormap.h"
#include "host/core/Log.h"
#include "host/core/Signal.h"
#include "style/StyleProperty.h"
#include "style/StyleText.h"

#include <Eigen/Core>

#include <utility>

namespace Talvenor::AnatomyPlugin {

namespace {

using PropertiesDetail::Attribute;

// Editor type codes of the host's property editor.
constexpr int visibilityType = 2;
constexpr int sliderType = 4;
constexpr int colorType = 7;
constexpr int choiceType = 9;

// Shared by the rule's constructor and configure, so that new and restored declarations carry the
// same block attributes.
const std::vector<Attribute>& declarationsAttributes()
{
	static const std::vector<Attribute> attributes = {{"label", ""}};
	return attributes;
}

// Joins the preset names with commas, in the order of their values. The cast relies on the presets
// being numbered from 0 to presetCount - 1 without gaps.
std::string colormapChoices()
{
	std::string text;
	for (int i = 0; i < GlColormap::presetCount; ++i)
	{
		if (i > 0)
			text += ',';
		text += GlColormap::presetToString(static_cast<GlColormap::Preset>(i));
	}
	return text;
}

// A value for the 0-to-1 slider: one unsigned number.
bool isSliderValue(const std::string& text)
{
	double value = 0.0;
	if (!PropertyValueTraits<double>::fromText(text, value))
		return false;
	// A leading sign rules the slider out even if the text reads as a number. The range is not
	// tested here.
	const std::string_view trimmed = StyleText::trimmed(text);
	return !trimmed.empty() && trimmed.front() != '+' && trimmed.front() != '-';
}

// Type code and attribute list of every declaration; the attribute list always replaces what the
// declaration carried, the type code only where a row sets one.
void writeEditorHints(Properties& declarations)
{
	// Loops over a copy, because the setters below change the parameters of the block itself; name
	// and text refer into that copy.
	for (const auto& param : std::vector<PropertiesDetail::Param>(declarations.params()))
	{
		const std::string& name = param.name;
		const std::string& text = param.value.text;
		std::vector<Attribute> attributes;
		if (StyleProperty::isColorPropertyName(name))
		{
			// The colour itself is not used; reading it just decides whether the type code is set.
			// The attribute below is given either way.
			Eigen::Vector4d color;
			if (PropertyValueTraits<Eigen::Vector4d>::fromText(text, color))
				declarations.setParamType(name, colorType);
			attributes = {{"type", "reduced"}};
		}
		else if (StyleProperty::isAlphaPropertyName(name) || name == "tube_end_t")
		{
			if (isSliderValue(text))
			{
				declarations.setParamType(name, sliderType);
				attributes = {{"min", "0.0"}, {"max", "1.0"}, {"step", "0.0001"}, {"withSlider", "true"}};
			}
		}
		else if (StyleProperty::isVisibilityPropertyName(name))
			declarations.setParamType(name, visibilityType);
		else if (name == "material_mode")
		{
			declarations.setParamType(name, choiceType);
			attributes = {{"values", "uniform,color,texture,shader,face_label,vertex_label"}};
		}
		else if (name == "colormap")
		{
			// "colormap" gets this far because isColorPropertyName wants an underscore after
			// "color".
			declarations.setParamType(name, choiceType);
			attributes = {{"values", colormapChoices()}};
		}
		declarations.setParamAttributes(name, std::move(attributes));
	}
}

}

// Delegates, so that a default rule gets the same block name and attributes as any other.
StyleSheet::StyleRule::StyleRule()
	: StyleRule(Selector(), Properties())
{
}

StyleSheet::StyleRule::StyleRule(Selector selector, Properties declarations)
	: selector(std::move(selector))
	, declarations(std::move(declarations))
{
	// "this->" is needed: the parameter of the same name hides the member and has already been
	// moved from.
	this->declarations.setName("Declarations");
	this->declarations.setAttributes(declarationsAttributes());
}

void StyleSheet::StyleRule::configure(const Properties* properties)
{
	if (!properties)
		return;
	selector.configureFromString(properties->param<std::string>("selector"));
	Configurable::configure(properties);
	if (const Properties* stored = properties->subProperties("Declarations"))
	{
		declarations.copyFrom(*stored);
		// Set again after the copy, so that the block attributes do not depend on what the stored
		// block carried.
		declarations.setAttributes(declarationsAttributes());
	}
}

void StyleSheet::StyleRule::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	properties->setParam("selector", selector);
	properties->setParamAttributes("selector", {{"label", "Selector"}});
	Properties* stored = properties->subProperties("Declarations", true);
	*stored = declarations;
	// configure looks the block up by this name, so it is set again after the assignment.
	stored->setName("Declarations");
	// The hints go into the stored copy; the rule's own declarations are left as they are.
	writeEditorHints(*stored);
}

// Keeps the order of the input, on which the cascade depends. The result borrows the rules, so its
// pointers are good only while the rules stay where they are.
std::vector<const StyleSheet::StyleRule*> StyleSheet::StyleRule::filter(const std::vector<const StyleRule*>& rules,
	const std::string& identifier, const Properties& structureAttributes, std::optional<ContentType> type, const std::string& key,
	const Properties& itemAttributes, const std::set<std::string>& pseudoClasses)
{
	std::vector<const StyleRule*> matching;
	for (const StyleRule* rule : rules)
		if (rule && rule->selector.match(identifier, structureAttributes, type, key, itemAttributes, pseudoClasses))
			matching.push_back(rule);
	return matching;
}

StyleSheet::StyleSheet(const std::string& sheetName)
{
	name.setValue(sheetName);
}

void StyleSheet::configure(const Properties* properties)
{
	{
		// The blocker ends with this scope, before the signal below; inside the scope that one
		// announcement would be lost too.
		SignalBlocker blocker(signalParametersChanged);
		Configurable::configure(properties);
	}
	signalParametersChanged.emitSignal();
}

void StyleSheet::appendOrModify(const Selector& selector, const std::function<void(Properties&)>& edit)
{
	modify(selector, edit);
}

bool StyleSheet::appendOrModify(const std::optional<Selector>& selector, const std::function<void(Properties&)>& edit)
{
	if (!selector)
	{
		Log::error("", "Attempting to append or modify style sheet with name " + name.value() + " with an invalid selector");
		return false;
	}
	return modify(*selector, edit);
}

void StyleSheet::appendOrModify(const SelectorElem& alternative, const std::function<void(Properties&)>& edit)
{
	// Wraps the alternative in a selector of its own, so it finds the rule whose whole selector
	// text is this alternative, not one that lists it among others.
	modify(Selector(alternative), edit);
}

bool StyleSheet::modify(const Selector& selector, const std::function<void(Properties&)>& edit)
{
	// Checked before the search, so that a refused call does not leave an empty rule behind.
	if (!edit)
	{
		Log::error("", "Attempting to append or modify style sheet with name " + name.value() + " without an edit");
		return false;
	}
	// An index rather than a pointer: the edit may itself add rules and move the others.
	std::size_t target = 0;
	// With three rules and no equal text, target ends at 3, which is also the index of the rule
	// appended below.
	while (target < styleRules.size() && styleRules[target].selector.str() != selector.str())
		++target;
	if (target == styleRules.size())
	{
		// Keeps the list from announcing the append, so that a new rule is announced once, after
		// its edit. The block is lifted before the edit runs.
		SignalBlocker blocker(styleRules.signalValueChanged);
		styleRules.append(StyleRule(selector, Properties()));
	}
	edit(styleRules[target].declarations);
	// The size is tested again because the edit may have shortened the list. The signal comes
	// after the edit, so listeners see the new declarations.
	if (target < styleRules.size())
		styleRules[target].signalParametersChanged.emitSignal();
	return true;
}

}
