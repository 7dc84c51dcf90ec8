/*
 * Exercises StyleRule::combine, which merges an ordered list of rules, and optionally an item's
 * attributes, into one resolved set of properties. The Cascade helper turns name and value texts
 * into rules and passes them on in the order they were added, so a later call to rule() means a
 * stronger rule. The tests go from plain overriding and the spreading of family names, through
 * colour texts, alpha folding and percentages, to the item attributes, which count only if a rule
 * allows them. The last two tests compare whole results with a second way of reaching them.
 */
#include "style/StyleSheet.h"

#include "DisplayOptionsTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "style/StyleProperty.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::AnatomyPlugin;
using namespace Talvenor::DisplayOptionsTest;
using Declarations = std::vector<std::pair<std::string, std::string>>;

namespace {

// The empty first entry stands for the family name itself, so "color" + suffix covers the family
// and its seven parts.
const std::vector<std::string> suffixes = {"", "_outline", "_surface", "_cross_section", "_wireframe", "_line", "_point", "_circle_visualization"};

// Rules in cascade order, each from its declarations in the order written.
class Cascade
{
public:
	// Returns the object itself so that rules can be chained in cascade order. The selector stays
	// default-constructed, because the tests hand their rules straight to combine instead of
	// choosing them by selector.
	Cascade& rule(const Declarations& declarations)
	{
		Properties block;
		for (const auto& [name, value] : declarations)
			block.setParam(name, value);
		m_rules.emplace_back(Selector(), std::move(block));
		return *this;
	}

	Properties combine() const { return StyleRule::combine(pointers()); }
	Properties combine(const Properties& itemAttributes) const { return StyleRule::combine(pointers(), itemAttributes); }

	// The pointers refer to elements of m_rules. They are valid while this object lives and until
	// the next rule() call, which may reallocate the vector.
	std::vector<const StyleRule*> pointers() const
	{
		std::vector<const StyleRule*> rules;
		for (const auto& rule : m_rules)
			rules.push_back(&rule);
		return rules;
	}

	const std::vector<StyleRule>& rules() const { return m_rules; }

private:
	std::vector<StyleRule> m_rules;
};

std::optional<Eigen::Vector4d> colorParam(const Properties& style, const std::string& name)
{
	return style.param<Eigen::Vector4d>(name);
}

// The colour forms write six decimals, so colours that went through text are that close.
void expectColor(const Properties& style, const std::string& name, const Eigen::Vector4d& expected, double tolerance = 1e-12)
{
	const auto color = colorParam(style, name);
	// A failed ASSERT returns from this helper only; the calling test goes on with its next check.
	ASSERT_TRUE(color.has_value()) << name << " = " << style.param<std::string>(name).value_or("(absent)");
	EXPECT_LE((*color - expected).cwiseAbs().maxCoeff(), tolerance) << name << ": " << color->transpose();
}

void expectAllColors(const Properties& style, const Eigen::Vector4d& expected)
{
	for (const auto& suffix : suffixes)
		expectColor(style, "color" + suffix, expected);
}

// Alphas are folded into colours, so a finished style should hold no alpha name at all; the tests
// use this to prove that none was left behind.
bool holdsAlphaName(const Properties& style)
{
	for (const auto& param : style.params())
		if (StyleProperty::isAlphaPropertyName(param.name))
			return true;
	return false;
}

const Eigen::Vector4d red(1, 0, 0, 1);
const Eigen::Vector4d blue(0, 0, 1, 1);

}

TEST(Cascade, NoRulesGiveAnEmptyStyle)
{
	EXPECT_TRUE(Cascade().combine().empty());
	Properties attributes;
	attributes.setParam("color", "0 1 0 1");
	attributes.setParam("outlineWidth", 3);
	// Item attributes need a rule that allows them, so with no rules they contribute nothing, not
	// even a colour.
	EXPECT_TRUE(Cascade().combine(attributes).empty());
}

TEST(Cascade, LaterRulesWinAndFamiliesFanOut)
{
	expectAllColors(Cascade().rule({{"color", "red"}}).rule({{"color", "blue"}}).combine(), blue);

	// A later family name overrides an earlier part.
	const Properties later = Cascade().rule({{"color_surface", "blue"}}).rule({{"color", "red"}}).combine();
	expectAllColors(later, red);

	// Within one rule the part wins, whatever the order of writing.
	const Properties within = Cascade().rule({{"color_surface", "blue"}, {"color", "red"}}).combine();
	// A family name fills just the parts that its own rule does not declare, which makes the two
	// spellings equivalent: blue surface, everything else red.
	const Properties reversed = Cascade().rule({{"color", "red"}, {"color_surface", "blue"}}).combine();
	for (const Properties* style : {&within, &reversed})
		for (const auto& suffix : suffixes)
			expectColor(*style, "color" + suffix, suffix == "_surface" ? blue : red);

	const Properties visibility = Cascade().rule({{"visibility", "false"}}).combine();
	for (const auto& suffix : suffixes)
		EXPECT_EQ(visibility.param<std::string>("visibility" + suffix), "false") << suffix;
	// The family and its seven parts make eight entries, so nothing beyond the fan-out may appear.
	EXPECT_EQ(visibility.params().size(), 8u);
}

TEST(Cascade, ColourForms)
{
	struct Case
	{
		std::string declared;
		std::string stored;
	};
	// Hex needs six or eight digits: in "#FF000080" the last byte is 0x80 = 128, and 128 / 255 is
	// written as 0.501961, while six digits get an alpha of 1. Other lengths and bad digits pass
	// through unchanged. Keywords are case-sensitive, so "Red" stays as it is. Three numbers get "
	// 1.0" appended without being reformatted; two numbers are left alone.
	const std::vector<Case> cases = {
		{"#FF000080", "1.000000 0.000000 0.000000 0.501961"},
		{"#00FF00", "0.000000 1.000000 0.000000 1.000000"},
		{"#ff8000", "1.000000 0.501961 0.000000 1.000000"},
		{" #0000FF\t", "0.000000 0.000000 1.000000 1.000000"},
		{"#F00", "#F00"},
		{"#GG0000", "#GG0000"},
		{"#FF00000", "#FF00000"},
		{"#", "#"},
		{"red", "1.000000 0.000000 0.000000 1.000000"},
		{" red \n", "1.000000 0.000000 0.000000 1.000000"},
		{"green", "0.000000 0.501961 0.000000 1.000000"},
		{"rebeccapurple", "0.400000 0.200000 0.600000 1.000000"},
		{"Red", "Red"},
		{"1 0 0", "1 0 0 1.0"},
		{" 0.5 0.5 0.5 ", "0.5 0.5 0.5 1.0"},
		{"1 0 0 1", "1 0 0 1"},
		{"1 0", "1 0"},
		{"", ""},
	};
	for (const auto& c : cases)
	{
		const Properties style = Cascade().rule({{"color_line", c.declared}, {"colormap", c.declared}}).combine();
		EXPECT_EQ(style.param<std::string>("color_line"), c.stored) << "'" << c.declared << "'";
		// Every name beginning with "color" takes the colour forms; other names are only trimmed.
		EXPECT_EQ(style.param<std::string>("colormap"), c.stored) << "'" << c.declared << "'";
	}
	expectColor(Cascade().rule({{"color", "1 0 0"}}).combine(), "color", red);
	EXPECT_EQ(Cascade().rule({{"colormap", " Viridis "}}).combine().param<std::string>("colormap"), "Viridis");
	EXPECT_EQ(Cascade().rule({{"label", " a b "}}).combine().param<std::string>("label"), "a b");
}

TEST(Cascade, AlphaIsFoldedIntoTheColourOfItsPart)
{
	// With no colour declared, folding starts from white, and the family alpha reaches all eight
	// colour names.
	const Properties alphaOnly = Cascade().rule({{"alpha", "0.5"}}).combine();
	expectAllColors(alphaOnly, Eigen::Vector4d(1, 1, 1, 0.5));
	EXPECT_FALSE(holdsAlphaName(alphaOnly));

	const Properties halved = Cascade().rule({{"color", "#FF000080"}, {"alpha", "0.5"}}).combine();
	// The two alphas multiply: 128 / 255 * 0.5 is about 0.25098. The tolerance covers the rounding
	// of the hex colour to six decimals before it is folded.
	expectColor(halved, "color", Eigen::Vector4d(1, 0, 0, 128.0 / 255.0 * 0.5), 1e-6);

	// Only the part that has an alpha changes; a prefixed alpha name folds into its own colour name.
	const Properties part = Cascade().rule({{"color", "blue"}, {"alpha_surface", "0.25"}, {"alpha_foo", "0.5"}}).combine();
	expectColor(part, "color_surface", Eigen::Vector4d(0, 0, 1, 0.25));
	expectColor(part, "color_line", blue);
	// Without an alpha of its own the line colour keeps its six-decimal text and is not turned
	// into a vector.
	EXPECT_EQ(part.param<std::string>("color_line"), "0.000000 0.000000 1.000000 1.000000");
	// The name "foo" is not one of the known parts, yet its alpha still creates a colour, starting
	// from white.
	expectColor(part, "color_foo", Eigen::Vector4d(1, 1, 1, 0.5));
	EXPECT_FALSE(holdsAlphaName(part));

	// An unreadable colour with an alpha becomes white; an unreadable alpha counts as 1.
	expectColor(Cascade().rule({{"color", "Red"}, {"alpha", "0.5"}}).combine(), "color", Eigen::Vector4d(1, 1, 1, 0.5));
	expectColor(Cascade().rule({{"color", "red"}, {"alpha", "half"}}).combine(), "color", red);
}

TEST(Cascade, Percentages)
{
	// A percentage is a relative change, not a share: 2 * (1 + 0.50) = 3.
	EXPECT_EQ(Cascade().rule({{"outline_width", "2"}}).rule({{"outline_width", "50%"}}).combine().param<double>("outline_width"), 3.0);
	// Unlike an alpha, an ordinary property has no starting value, so a percentage with nothing
	// before it is dropped.
	EXPECT_FALSE(Cascade().rule({{"outline_width", "50%"}}).combine().hasParam("outline_width"));

	// Alphas change from what was reached so far, starting at 1.
	expectAllColors(Cascade().rule({{"alpha", "0.8"}}).rule({{"alpha", "-50%"}}).combine(), Eigen::Vector4d(1, 1, 1, 0.4));
	// The result is not clamped, so 1 * 1.5 stays at 1.5.
	expectAllColors(Cascade().rule({{"alpha", "50%"}}).combine(), Eigen::Vector4d(1, 1, 1, 1.5));
	expectAllColors(Cascade().rule({{"color", "red"}}).rule({{"alpha", "-50%"}}).combine(), Eigen::Vector4d(1, 0, 0, 0.5));

	// Two characters are enough for a percentage; the number may be followed by other text.
	expectAllColors(Cascade().rule({{"alpha", "0.8"}}).rule({{"alpha", "5%"}}).combine(), Eigen::Vector4d(1, 1, 1, 0.84));
	// The leading blank and the words after the number are ignored: 4 * (1 + 0.25) = 5.
	EXPECT_EQ(Cascade().rule({{"tube_end_t", "4"}}).rule({{"tube_end_t", " 25 per cent%"}}).combine().param<double>("tube_end_t"), 5.0);

	// A later text value replaces a number reached by a percentage.
	EXPECT_EQ(Cascade().rule({{"outline_width", "2"}, {"z", "1"}}).rule({{"outline_width", "50%"}}).rule({{"outline_width", " 7 "}}).combine()
				  .param<std::string>("outline_width"),
		"7");
}

TEST(Cascade, ValuesThatAreNotPercentages)
{
	// Collects log messages while it is in scope; the check at the end shows that none of these
	// values is reported as a bad percentage.
	Log::CaptureSink sink;
	// An escaped or blank-followed "%" is an ordinary text value.
	const Properties escaped = Cascade().rule({{"alpha", "0.8"}}).rule({{"alpha", "50\\%"}, {"outline_width", "50\\%"}}).combine();
	// The escaped text replaces the earlier 0.8 instead of scaling it. Since it does not read as a
	// number either, it counts as 1.
	expectAllColors(escaped, Eigen::Vector4d(1, 1, 1, 1));
	EXPECT_EQ(escaped.param<std::string>("outline_width"), "50\\%");
	const Properties blank = Cascade().rule({{"alpha", "0.8"}}).rule({{"alpha", "50% "}, {"outline_width", "50% "}}).combine();
	expectAllColors(blank, Eigen::Vector4d(1, 1, 1, 1));
	// Whether a value is a percentage is decided on the untrimmed text, where "50% " ends in a
	// blank. Trimming comes afterwards, which is why the stored text looks like a percentage
	// although it was never applied as one.
	EXPECT_EQ(blank.param<std::string>("outline_width"), "50%");
	// A lone "%" is shorter than the two characters a percentage needs, so it remains text.
	EXPECT_EQ(Cascade().rule({{"outline_width", "%"}}).combine().param<std::string>("outline_width"), "%");
	EXPECT_EQ(sink.count(), 0);
}

TEST(Cascade, UnreadablePercentagesAreReportedOncePerPass)
{
	// Covers a missing number, a bare sign, an overflowing number and the non-finite words, which
	// must not get into a style.
	for (const std::string bad : {"abc%", "-%", "%%", "1e999%", "nan%", "inf%"})
	{
		Log::CaptureSink sink;
		const Properties style = Cascade().rule({{"alpha", "0.8"}}).rule({{"alpha", bad}, {"outline_width", bad}, {"color", "red"}}).combine();
		// The bad text sits in two declarations of the same rule but yields one message for the
		// whole pass.
		EXPECT_EQ(sink.count(), 1) << bad;
		EXPECT_TRUE(sink.contains(Log::Error, "", "Could not parse as percentage " + bad)) << bad;
		// The bad declarations are ignored; the others still apply.
		expectAllColors(style, Eigen::Vector4d(1, 0, 0, 0.8));
		// No earlier rule gave a width, so ignoring the bad one leaves the property absent. The
		// alpha above keeps its earlier 0.8 in the same way.
		EXPECT_FALSE(style.hasParam("outline_width"));
	}

	// The override pass reports on its own.
	Log::CaptureSink sink;
	Properties attributes;
	attributes.setParam("alpha", "x%");
	Cascade().rule({{"allow_object_attributes_override", "true"}, {"alpha", "y%"}, {"outline_width", "z%"}}).combine(attributes);
	// The rules hold two different bad values, y% and z%, of which only y% is reported; the item's
	// x% adds the second message from its own pass.
	EXPECT_EQ(sink.count(), 2);
	EXPECT_TRUE(sink.contains(Log::Error, "", "Could not parse as percentage y%"));
	EXPECT_TRUE(sink.contains(Log::Error, "", "Could not parse as percentage x%"));
}

TEST(Cascade, ItemAttributesOverrideWhenAllowed)
{
	Properties attributes;
	attributes.setParam("color", "0 1 0 1");
	// Items spell this attribute "outlineWidth", whereas the resolved style calls it
	// "outline_width".
	attributes.setParam("outlineWidth", 3);

	const Properties style = Cascade()
								 .rule({{"allow_object_attributes_override", "true"}, {"outline_width", "1"}})
								 .rule({{"color", "red"}, {"color_surface", "blue"}, {"visibility_outline", "false"}})
								 .combine(attributes);
	// The item's "color" acts as a later family name, so it also replaces the blue surface that
	// the last rule declared.
	expectAllColors(style, Eigen::Vector4d(0, 1, 0, 1));
	EXPECT_EQ(style.param<double>("outline_width"), 3.0);
	// The last rule switches the outline off, but the item's attributes switch it on again.
	EXPECT_EQ(style.param<bool>("visibility_outline"), true);
	EXPECT_EQ(style.param<bool>("allow_object_attributes_override"), true);

	// The item's alpha beats the sheets' alphas and is folded like theirs.
	Properties transparent;
	transparent.setParam("alpha", "0.5");
	// Permission may also be written as "1". The item's family alpha replaces the sheet's 0.1 for
	// the line, so every part ends at 0.5 and not at a product of the two.
	expectAllColors(Cascade().rule({{"allow_object_attributes_override", "1"}, {"color", "red"}, {"alpha_line", "0.1"}}).combine(transparent),
		Eigen::Vector4d(1, 0, 0, 0.5));

	for (const std::string allow : {"false", "0", "maybe", ""})
	{
		Cascade cascade;
		// An empty entry adds no permission rule at all, which must have the same effect as an
		// explicit refusal or a word that is not a boolean.
		if (!allow.empty())
			cascade.rule({{"allow_object_attributes_override", allow}});
		cascade.rule({{"color", "red"}, {"outline_width", "1"}});
		const Properties ignored = cascade.combine(attributes);
		expectAllColors(ignored, red);
		EXPECT_EQ(ignored.param<double>("outline_width"), 1.0) << allow;
	}
}

TEST(Cascade, LeavesItsInputsAloneAndSkipsNullRules)
{
	Cascade cascade;
	cascade.rule({{"color", " red "}, {"alpha", "50%"}}).rule({{"alpha", "-10%"}});
	// Copies taken before combining, so that any trimming, folding or percentage arithmetic done
	// on the rules in place would show up as a difference.
	std::vector<Properties> before;
	for (const auto& rule : cascade.rules())
		before.push_back(rule.declarations);
	Properties attributes;
	attributes.setParam("color", "blue");
	const Properties attributesBefore = attributes;

	std::vector<const StyleRule*> rules = cascade.pointers();
	// Placed between the two real rules, so skipping the null must not end the pass early.
	rules.insert(rules.begin() + 1, nullptr);
	const Properties style = StyleRule::combine(rules, attributes);
	// The alphas apply in turn: 1 * 1.5 = 1.5, then 1.5 * 0.9 = 1.35. The item's blue is ignored
	// because no rule allows overrides.
	expectAllColors(style, Eigen::Vector4d(1, 0, 0, 1.35));

	for (std::size_t i = 0; i < before.size(); ++i)
		EXPECT_EQ(cascade.rules()[i].declarations, before[i]);
	EXPECT_EQ(attributes, attributesBefore);
}

TEST(Cascade, OverrideEqualsTheOverrideSheetAppliedLast)
{
	// The item's attributes act exactly as the rule of its override sheet placed after all rules.
	const Cascade sheets = Cascade()
							   .rule({{"allow_object_attributes_override", "true"}, {"outline_width", "1"}, {"alpha_line", "0.1"}})
							   .rule({{"color", "red"}, {"color_surface", "#00FF0080"}, {"visibility_outline", "false"}});
	// Includes no attributes at all, a relative alpha that must build on what the rules reached,
	// texts that do not read as a colour or a width, a very small width, and a name unrelated to
	// styling.
	const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
		{},
		{{"color", "0 1 0 1"}, {"outlineWidth", "3"}},
		{{"outlineWidth", "2.5"}, {"alpha", "-50%"}, {"color", " navy "}},
		{{"alpha", "0.25"}},
		{{"color", "#12345"}, {"outlineWidth", "wide"}},
		{{"color", "1 0 0"}, {"outlineWidth", "1e-7"}, {"tag", "x"}},
	};
	for (const auto& attributeTexts : cases)
	{
		Properties attributes;
		for (const auto& [name, text] : attributeTexts)
			attributes.setParam(name, text);
		// Must stay alive until the comparison, since withSheet stores pointers to its rules.
		const StyleSheet overrideSheet = StyleProperty::createObjectAttributesOverrideStyle(attributes);
		std::vector<const StyleRule*> withSheet = sheets.pointers();
		for (const StyleRule& rule : overrideSheet.styleRules)
			withSheet.push_back(&rule);
		// Compares complete property sets, so an extra or missing name fails just as a differing
		// value does.
		EXPECT_EQ(sheets.combine(attributes), StyleRule::combine(withSheet)) << PropertyValueTraits<std::vector<std::string>>::toText(attributes.paramNames());
	}
}

TEST(Cascade, FoldedColoursAreTheNumbersOfTheirText)
{
	// A colour folded with an alpha holds the numbers that its six-decimal text reads as, for
	// every channel byte and every keyword.
	const auto expectSameNumbers = [](const std::string& declared) {
		// The reference path: without an alpha the colour remains text, which is then read back
		// into numbers and scaled by hand.
		const auto text = Cascade().rule({{"color_line", declared}}).combine().param<std::string>("color_line");
		Eigen::Vector4d expected;
		ASSERT_TRUE(text && PropertyValueTraits<Eigen::Vector4d>::fromText(*text, expected)) << declared;
		expected[3] *= 0.5;
		const auto folded = colorParam(Cascade().rule({{"color_line", declared}, {"alpha_line", "0.5"}}).combine(), "color_line");
		ASSERT_TRUE(folded) << declared;
		// Compared exactly. For the byte 80 the text reads 0.501961, so the folded alpha must be
		// 0.2509805 and not the slightly smaller 128 / 255 * 0.5.
		EXPECT_EQ(*folded, expected) << declared;
	};
	for (int byte = 0; byte < 256; ++byte)
	{
		const std::string hex = fmt::format("{:02X}", byte);
		// The byte is used for red and alpha together here, then for green and blue in opaque
		// colours, so each of the four channels meets all 256 values.
		expectSameNumbers("#" + hex + "0000" + hex);
		expectSameNumbers("#00" + hex + "00");
		expectSameNumbers("#0000" + hex);
	}
	for (const auto& [keyword, color] : StyleProperty::namedColors())
		expectSameNumbers(keyword);
}
