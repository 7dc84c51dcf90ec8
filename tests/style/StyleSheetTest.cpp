/*
 * Checks how style rules and sheets are edited, written to a Properties block, read back and
 * matched. Most tests build rules through appendOrModify or from a prepared block, then compare
 * selector texts and declarations; the round trips write a second time and expect an identical
 * block. Change counters attached to a sheet's signals pin the notification rule: one announcement
 * for one edit or one load, however much it changes. A counter sees only what happens after it is
 * attached, so where it is created relative to the setup decides the expected number.
 */
#include "style/StyleSheet.h"

#include "DisplayOptionsTestSupport.h"

#include "host/core/GlColormap.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::AnatomyPlugin;
using namespace Talvenor::DisplayOptionsTest;
using Attributes = std::vector<PropertiesDetail::Attribute>;

namespace {

// Builds a rule from selector text and name and value pairs, all stored as strings. The pairs'
// order becomes the order of the declarations.
StyleRule ruleOf(const std::string& selector, const std::vector<std::pair<std::string, std::string>>& declarations)
{
	Properties block;
	for (const auto& [name, value] : declarations)
		block.setParam(name, value);
	return StyleRule(selectorOf(selector), std::move(block));
}

// Builds the block a saved sheet would give, with one "styleRules" entry per selector and repeats
// kept. The disabled state and the name "Loaded" differ from those of the sheets that read it, so
// a load is visible. Each colour carries its selector's text, "Meshes colour" for instance, which
// tells the rules apart afterwards.
Properties sheetBlock(const std::vector<std::string>& selectors)
{
	Properties block;
	block.setParam("enabled", false);
	block.setParam("name", "Loaded");
	for (const std::string& selector : selectors)
	{
		Properties* rule = block.addSubProperties("styleRules");
		rule->setParam("selector", selector);
		rule->subProperties("Declarations", true)->setParam("color", selector + " colour");
	}
	return block;
}

}

TEST(StyleRule, ConstructionNamesTheDeclarations)
{
	const StyleRule empty;
	EXPECT_EQ(empty.selector.str(), "");
	EXPECT_TRUE(empty.selector.elements().empty());
	EXPECT_TRUE(empty.declarations.params().empty());
	EXPECT_EQ(empty.declarations.name(), "Declarations");
	EXPECT_EQ(empty.declarations.attributes(), (Attributes{{"label", ""}}));

	// The block arrives with its own name and attributes. The constructor replaces both and keeps
	// the parameters, blanks in the values included.
	Properties declarations("Something");
	declarations.setAttributes({{"a", "b"}, {"c", "d"}});
	declarations.setParam("color", " red ");
	const StyleRule rule(selectorOf("Meshes"), declarations);
	EXPECT_EQ(rule.declarations.name(), "Declarations");
	EXPECT_EQ(rule.declarations.attributes(), (Attributes{{"label", ""}}));
	EXPECT_EQ(rule.declarations.param<std::string>("color"), " red ");

	const StyleRule copy = rule;
	EXPECT_EQ(copy.selector.str(), "Meshes");
	EXPECT_EQ(copy.declarations, rule.declarations);
}

TEST(StyleRule, WritesSelectorDeclarationsAndEditorHints)
{
	// Joins the preset names with commas, with none before the first, to form the list expected
	// for the "colormap" choice.
	std::string colormaps;
	for (int i = 0; i < GlColormap::presetCount; ++i)
		colormaps += (i ? "," : "") + GlColormap::presetToString(static_cast<GlColormap::Preset>(i));

	// One declaration with the type code and editor attributes expected once it is written. The
	// value goes in as text and must come out as the same text.
	struct Case
	{
		std::string name;
		std::string value;
		int type;
		Attributes attributes;
	};
	const Attributes slider = {{"min", "0.0"}, {"max", "1.0"}, {"step", "0.0001"}, {"withSlider", "true"}};
	// For some names the hints depend on the value. Colours all get the "reduced" attribute, but
	// among these rows just the one with four numbers changes its type code; "1 0 0" does not. An
	// alpha gets the slider for "0.4", even with blanks around it, but not for a sign, a
	// percentage or a word. Visibility is typed whatever its text, even "maybe", and "colors" is
	// left alone because it is no colour property.
	const std::vector<Case> cases = {
		{"color", "1 0 0 1", 7, {{"type", "reduced"}}},
		{"color_surface", "red", 0, {{"type", "reduced"}}},
		{"color_line", "#FF0000", 0, {{"type", "reduced"}}},
		{"color_point", "1 0 0", 0, {{"type", "reduced"}}},
		{"alpha", "0.4", 4, slider},
		{"alpha_surface", " 0.4 ", 4, slider},
		{"alpha_line", "-20%", 0, {}},
		{"alpha_point", "+0.1", 0, {}},
		{"alpha_outline", "-0.1", 0, {}},
		{"alpha_wireframe", "half", 0, {}},
		{"tube_end_t", "0.5", 4, slider},
		{"visibility", "false", 2, {}},
		{"visibility_outline", "maybe", 2, {}},
		{"material_mode", "uniform", 9, {{"values", "uniform,color,texture,shader,face_label,vertex_label"}}},
		{"colormap", "Grayscale", 9, {{"values", colormaps}}},
		{"outline_width", "2", 0, {}},
		{"colors", "1 0 0 1", 0, {}},
	};

	Properties declarations;
	for (const auto& c : cases)
		declarations.setParam(c.name, c.value);
	// Attributes carried by a declaration are replaced; a type code is kept where no row sets one.
	declarations.setParamAttributes("outline_width", {{"x", "y"}});
	declarations.setParamType("outline_width", 3);
	const StyleRule rule(selectorOf("Meshes:b:a"), declarations);

	Properties block;
	rule.configuration(&block);
	// The states went in as ":b:a" and are written sorted, so equal selectors have one text.
	EXPECT_EQ(block.param<std::string>("selector"), "Meshes:a:b");
	EXPECT_EQ(block.paramAttributes("selector"), (Attributes{{"label", "Selector"}}));
	const Properties* written = block.subProperties("Declarations");
	// Stops here if the sub-block is missing, since the checks below go through the pointer.
	ASSERT_NE(written, nullptr);
	EXPECT_EQ(written->name(), "Declarations");
	EXPECT_EQ(written->attributes(), (Attributes{{"label", ""}}));
	for (const auto& c : cases)
	{
		EXPECT_EQ(written->param<std::string>(c.name), c.value) << c.name;
		// The table says 0 for outline_width, but its code was set to 3 above and no hint applies
		// to that name, so 3 must survive.
		const int expectedType = c.name == "outline_width" ? 3 : c.type;
		EXPECT_EQ(static_cast<int>(written->paramType(c.name)), expectedType) << c.name;
		EXPECT_EQ(written->paramAttributes(c.name), c.attributes) << c.name;
	}
	// The rule itself is not changed by writing.
	EXPECT_EQ(rule.declarations.paramAttributes("outline_width"), (Attributes{{"x", "y"}}));
	// The written copy of "color" has code 7 by now, while the rule still has 0: the hints go into
	// the copy.
	EXPECT_EQ(static_cast<int>(rule.declarations.paramType("color")), 0);
}

TEST(StyleRule, ConfigurationRoundTrip)
{
	// Chosen to be awkward: an attribute compared with empty text, a negated state and a value
	// with blanks.
	const StyleRule original = ruleOf(R"(Meshes[hidden=""]:!focus)", {{"color", " red "}, {"alpha", "0.5"}, {"visibility", "false"}});
	Properties block;
	original.configuration(&block);

	StyleRule restored;
	restored.configure(&block);
	EXPECT_EQ(restored.selector.str(), original.selector.str());
	EXPECT_EQ(restored.declarations.paramNames(), original.declarations.paramNames());
	// Names and values are compared instead of whole blocks, because writing adds type codes and
	// attributes that the original's declarations do not have.
	for (const std::string& name : original.declarations.paramNames())
		EXPECT_EQ(restored.declarations.param<std::string>(name), original.declarations.param<std::string>(name)) << name;
	EXPECT_EQ(restored.declarations.attributes(), (Attributes{{"label", ""}}));

	// Writing the restored rule gives an equal block, so the hints neither pile up nor get lost
	// over repeated saves.
	Properties again;
	restored.configuration(&again);
	EXPECT_EQ(again, block);
}

TEST(StyleRule, ConfigureKeepsWhatTheBlockLacks)
{
	StyleRule rule = ruleOf("Meshes", {{"color", "red"}});
	// A null block is accepted in both directions and changes nothing.
	rule.configure(nullptr);
	rule.configuration(nullptr);
	EXPECT_EQ(rule.selector.str(), "Meshes");

	// No selector and no declarations: both stay.
	Properties empty;
	rule.configure(&empty);
	EXPECT_EQ(rule.selector.str(), "Meshes");
	EXPECT_EQ(rule.declarations.param<std::string>("color"), "red");

	// An unparsable selector keeps the old one, with the parser's note only.
	Properties broken;
	// One bad alternative spoils the whole list: "Meshes" alone would parse, but "planes:" does
	// not, so no part of the new selector is taken.
	broken.setParam("selector", "Meshes,planes:");
	broken.subProperties("Declarations", true)->setParam("alpha", "0.5");
	{
		Log::CaptureSink sink;
		rule.configure(&broken);
		EXPECT_EQ(sink.count(), 1);
		EXPECT_TRUE(sink.contains(Log::Note, "", "Selector \"planes:\" could not be parsed."));
	}
	EXPECT_EQ(rule.selector.str(), "Meshes");
	// The declarations are still read although the selector was refused, and they are merged:
	// alpha is added and the earlier color stays.
	EXPECT_EQ(rule.declarations.param<std::string>("alpha"), "0.5");
	EXPECT_EQ(rule.declarations.param<std::string>("color"), "red");
}

TEST(StyleSheet, StartsEnabledNamedAndEmpty)
{
	const StyleSheet sheet("Default Values");
	EXPECT_TRUE(sheet.enabled.value());
	EXPECT_EQ(sheet.name.value(), "Default Values");
	EXPECT_TRUE(sheet.styleRules.empty());
	EXPECT_EQ(StyleSheet().name.value(), "");
	// The constructor argument sets the value and leaves the parameter's default empty.
	EXPECT_EQ(sheet.name.defaultValue(), "");

	// An ASSERT because the list is indexed next. The order of the parameters is part of what is
	// checked.
	ASSERT_EQ(sheet.parameters().size(), 3u);
	EXPECT_EQ(sheet.parameters()[0]->name(), "enabled");
	EXPECT_EQ(sheet.parameters()[1]->name(), "name");
	EXPECT_EQ(sheet.parameters()[2]->name(), "styleRules");
}

TEST(StyleSheet, ConfigurationRoundTrip)
{
	StyleSheet sheet("Mine");
	sheet.enabled = false;
	sheet.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "#FF0000"); });
	sheet.appendOrModify(selectorOf("*:!selected:any-selected"), [](Properties& d) { d.setParam("alpha", "0.3"); });
	// An empty selector is a rule of its own and has to survive the round trip like the others.
	sheet.appendOrModify(selectorOf(""), [](Properties& d) { d.setParam("visibility", "true"); });

	Properties block;
	sheet.configuration(&block);
	EXPECT_EQ(block.param<bool>("enabled"), false);
	EXPECT_EQ(block.param<std::string>("name"), "Mine");
	const auto rules = block.subPropertiesAll("styleRules");
	ASSERT_EQ(rules.size(), 3u);
	EXPECT_EQ(rules[0]->param<std::string>("selector"), "Meshes");
	EXPECT_EQ(rules[1]->param<std::string>("selector"), "*:!selected:any-selected");
	EXPECT_EQ(rules[2]->param<std::string>("selector"), "");
	// A slash in the name reaches into the sub-block, here the color inside "Declarations".
	EXPECT_EQ(rules[0]->param<std::string>("Declarations/color"), "#FF0000");
	EXPECT_EQ(rules[0]->name(), "styleRules");

	// Starts with another name and a rule the block does not have, so a load that merged instead
	// of replacing would leave "Planes" behind.
	StyleSheet restored("Other");
	restored.appendOrModify(selectorOf("Planes"), [](Properties& d) { d.setParam("color", "blue"); });
	restored.configure(&block);
	EXPECT_FALSE(restored.enabled.value());
	EXPECT_EQ(restored.name.value(), "Mine");
	EXPECT_EQ(selectorTexts(restored), selectorTexts(sheet));

	Properties again;
	restored.configuration(&again);
	EXPECT_EQ(again, block);
}

TEST(StyleSheet, ConfigureReplacesAllRulesAndAnnouncesOnce)
{
	StyleSheet sheet("S");
	sheet.appendOrModify(selectorOf("Graphs"), [](Properties&) {});
	// Attached after the first rule was added, so that edit is not counted.
	Counter sheetChanges(sheet.signalParametersChanged);
	Counter listChanges(sheet.styleRules.signalValueChanged);

	const Properties three = sheetBlock({"Planes", "Meshes", "Planes"});
	sheet.configure(&three);
	// Both "Planes" rules are kept, in order: loading does not fold equal selectors together.
	EXPECT_EQ(selectorTexts(sheet), (std::vector<std::string>{"Planes", "Meshes", "Planes"}));
	EXPECT_EQ(sheet.styleRules[1].declarations.param<std::string>("color"), "Meshes colour");
	EXPECT_FALSE(sheet.enabled.value());
	EXPECT_EQ(sheet.name.value(), "Loaded");
	// Three rules, the name and the enabled state changed in one load, and still one announcement
	// goes out.
	EXPECT_EQ(sheetChanges.count, 1);
	EXPECT_EQ(listChanges.count, 1);

	// Restored rules announce their edits through the sheet.
	sheet.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("alpha", "1"); });
	EXPECT_EQ(sheetChanges.count, 2);

	// A block without any "styleRules" entry empties the list. This differs from
	// StyleRule::configure, which keeps what its block lacks.
	const Properties none = sheetBlock({});
	sheet.configure(&none);
	EXPECT_TRUE(sheet.styleRules.empty());
	EXPECT_EQ(sheetChanges.count, 3);
	EXPECT_EQ(listChanges.count, 3);
}

TEST(StyleSheet, AppendOrModifyFindsRulesByCanonicalText)
{
	StyleSheet sheet("S");
	sheet.appendOrModify(selectorOf("*:a:b"), [](Properties& d) { d.setParam("color", "red"); });
	// The check inside the edit shows that it receives the existing rule's declarations, although
	// the states are given in another order.
	sheet.appendOrModify(selectorOf("*:b:a"), [](Properties& d) {
		EXPECT_EQ(d.param<std::string>("color"), "red");
		d.setParam("alpha", "0.5");
	});
	ASSERT_EQ(sheet.styleRules.size(), 1u);
	EXPECT_EQ(sheet.styleRules[0].declarations.param<std::string>("color"), "red");
	EXPECT_EQ(sheet.styleRules[0].declarations.param<std::string>("alpha"), "0.5");

	// The alternative overload and the optional overload address the same rule.
	sheet.appendOrModify(SelectorElem(ContentType::Meshes), [](Properties& d) { d.setParam("color", "blue"); });
	EXPECT_TRUE(sheet.appendOrModify("Meshes"_sel, [](Properties& d) { d.setParam("alpha", "1"); }));
	EXPECT_EQ(selectorTexts(sheet), (std::vector<std::string>{"*:a:b", "Meshes"}));
	// Both edits landed in one rule, and the later one added to the declarations without clearing
	// them.
	EXPECT_EQ(sheet.styleRules[1].declarations.paramNames(), (std::vector<std::string>{"color", "alpha"}));

	// The empty selector addresses its own rule.
	sheet.appendOrModify(Selector(), [](Properties& d) { d.setParam("visibility", "false"); });
	sheet.appendOrModify(""_sel, [](Properties& d) { d.setParam("alpha", "0.1"); });
	EXPECT_EQ(selectorTexts(sheet), (std::vector<std::string>{"*:a:b", "Meshes", ""}));
	EXPECT_EQ(sheet.styleRules[2].declarations.paramNames(), (std::vector<std::string>{"visibility", "alpha"}));
}

TEST(StyleSheet, AppendOrModifyEditsTheFirstOfEqualSelectors)
{
	StyleSheet sheet("S");
	// Equal selectors have to come from a loaded block, as appendOrModify would reuse the first
	// match instead of adding a second rule.
	const Properties block = sheetBlock({"Planes", "Meshes", "Planes"});
	sheet.configure(&block);
	sheet.appendOrModify(selectorOf("Planes"), [](Properties& d) { d.setParam("alpha", "0.2"); });
	EXPECT_EQ(sheet.styleRules[0].declarations.param<std::string>("alpha"), "0.2");
	EXPECT_FALSE(sheet.styleRules[2].declarations.hasParam("alpha"));
	EXPECT_EQ(sheet.styleRules.size(), 3u);
}

TEST(StyleSheet, EveryAppendOrModifyAnnouncesOneChange)
{
	StyleSheet sheet("S");
	Counter sheetChanges(sheet.signalParametersChanged);
	Counter listChanges(sheet.styleRules.signalValueChanged);

	sheet.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "red"); });
	// Adding the rule and running the edit on it count as one change, not two.
	EXPECT_EQ(listChanges.count, 1);
	EXPECT_EQ(sheetChanges.count, 1);
	sheet.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "blue"); });
	EXPECT_EQ(listChanges.count, 2);
	EXPECT_EQ(sheetChanges.count, 2);
	// Rules that moved when the list grew are still connected.
	sheet.appendOrModify(selectorOf("Planes"), [](Properties&) {});
	sheet.appendOrModify(selectorOf("Graphs"), [](Properties&) {});
	sheet.appendOrModify(selectorOf("Meshes"), [](Properties&) {});
	// Five calls, five announcements. The last three had edits that did nothing, so a call is
	// announced whether or not the declarations differ.
	EXPECT_EQ(listChanges.count, 5);
	EXPECT_EQ(sheetChanges.count, 5);
}

TEST(StyleSheet, AppendOrModifyRefusesMissingSelectorOrEdit)
{
	StyleSheet sheet("Broken sheet");
	Counter sheetChanges(sheet.signalParametersChanged);
	{
		Log::CaptureSink sink;
		// The selector text does not parse, so the edit is refused with false and an error that
		// names the sheet.
		EXPECT_FALSE(sheet.appendOrModify("meshes:"_sel, [](Properties& d) { d.setParam("color", "red"); }));
		EXPECT_TRUE(sink.contains(Log::Error, "", "Attempting to append or modify style sheet with name Broken sheet with an invalid selector"));
	}
	{
		Log::CaptureSink sink;
		// Wrapping the selector in std::optional picks the overload that reports success; the next
		// call takes the plain selector. Both log an error for the empty function, which makes
		// two.
		EXPECT_FALSE(sheet.appendOrModify(std::optional<Selector>(selectorOf("Meshes")), std::function<void(Properties&)>()));
		sheet.appendOrModify(selectorOf("Meshes"), std::function<void(Properties&)>());
		EXPECT_EQ(sink.count(Log::Error), 2);
	}
	// A refused call must not leave an empty rule behind or announce anything.
	EXPECT_TRUE(sheet.styleRules.empty());
	EXPECT_EQ(sheetChanges.count, 0);
}

TEST(StyleSheet, AnEditMayAddRulesToItsOwnSheet)
{
	StyleSheet sheet("S");
	sheet.appendOrModify(selectorOf("Meshes"), [](Properties&) {});
	Counter listChanges(sheet.styleRules.signalValueChanged);
	// The inner calls grow the rule list while the outer edit is still running, which can move the
	// rules in memory. The outer edit leaves its own Properties reference unused, so this does not
	// show that the reference stays valid afterwards.
	sheet.appendOrModify(selectorOf("Meshes"), [&sheet](Properties&) {
		for (const char* text : {"Planes", "Graphs", "Images", "Splines"})
			sheet.appendOrModify(selectorOf(text), [](Properties& d) { d.setParam("alpha", "1"); });
	});
	EXPECT_EQ(sheet.styleRules.size(), 5u);
	// Four inner edits and the outer one make five; the setup call came before the counter.
	EXPECT_EQ(listChanges.count, 5);
}

TEST(StyleSheet, CopiesForwardTheirOwnRulesOnly)
{
	StyleSheet original("S");
	original.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "red"); });
	// The copy has to listen to its own rules. Signal connections carried over from the original
	// would make the edit below count on the wrong sheet.
	StyleSheet copy = original;
	ASSERT_EQ(selectorTexts(copy), selectorTexts(original));
	EXPECT_EQ(copy.name.value(), "S");

	Counter originalChanges(original.signalParametersChanged);
	Counter copyChanges(copy.signalParametersChanged);
	copy.appendOrModify(selectorOf("Meshes"), [](Properties& d) { d.setParam("color", "blue"); });
	EXPECT_EQ(copyChanges.count, 1);
	EXPECT_EQ(originalChanges.count, 0);
	EXPECT_EQ(original.styleRules[0].declarations.param<std::string>("color"), "red");
}

TEST(StyleRule, FilterKeepsMatchingRulesInOrder)
{
	const StyleRule all = ruleOf("*", {});
	const StyleRule meshes = ruleOf("Meshes", {});
	const StyleRule focus = ruleOf("*:focus", {});
	const StyleRule nothing;
	// The null entry must be skipped, and the rule with an empty selector matches nothing, so
	// neither appears in a result.
	const std::vector<const StyleRule*> rules = {&focus, &meshes, nullptr, &nothing, &all};
	const Properties none;

	// The results hold the same pointers in the input order, so the rules must outlive them. With
	// "!focus" the focus rule drops out.
	EXPECT_EQ(StyleRule::filter(rules, "A", none, ContentType::Meshes, "k", none, {"!focus"}),
		(std::vector<const StyleRule*>{&meshes, &all}));
	// Without a content type "Meshes" cannot match, while "*" still does.
	EXPECT_EQ(StyleRule::filter(rules, "A", none, std::nullopt, "k", none, {"focus"}), (std::vector<const StyleRule*>{&focus, &all}));
}
