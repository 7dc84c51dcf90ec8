/*
 * Checks selectors from text to match. A text is split at commas into alternatives, each parsed
 * into an element with type, identifier, key, two attribute tests and pseudo-classes; the elements
 * are written back as canonical text and matched against a described item. Saving to and loading
 * from a Properties block goes through that same text, so the parsing rules also decide what
 * survives a save. Log sinks opened around single cases show which refusals leave a note and which
 * stay silent. The tests share no state and can run in any order.
 */
#include "style/Selector.h"

#include "DisplayOptionsTestSupport.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Talvenor;
using namespace Talvenor::AnatomyPlugin;
using namespace Talvenor::DisplayOptionsTest;

namespace {

// One item as the visualisation describes it to a selector.
struct DescribedItem
{
	// The defaults describe a plain mesh without attributes or states, so a test sets only the
	// field it is about.
	std::string identifier = "Talvenor.Spine";
	Properties attributes;
	std::optional<ContentType> type = ContentType::Meshes;
	std::string key = "Surface";
	Properties dataAttributes;
	std::set<std::string> states;
};

bool matches(const Selector& selector, const DescribedItem& item)
{
	// The structure's attributes come before the item's. Both have the same type, so swapping them
	// would compile and silently turn the two attribute tests round.
	return selector.match(item.identifier, item.attributes, item.type, item.key, item.dataAttributes, item.states);
}

// The exact wording of the logged note. The text is the piece that failed, which may be shorter
// than the text given to parse.
std::string parseMessage(const std::string& text)
{
	return "Selector \"" + text + "\" could not be parsed.";
}

}

// Canonical means that equal alternatives give equal text however they were written, so the
// canonical form must also parse back to itself.
TEST(Selector, ParsesTextsToTheirCanonicalForm)
{
	struct Case
	{
		std::string text;
		std::string canonical;
	};
	// In "*:b:-a:!c:_d:1" the first bytes order the names as !c, -a, 1, _d, b. Only the
	// pseudo-classes within one alternative are sorted and made unique; the alternatives keep
	// their order and their repeats. The empty text is valid and gives a selector without
	// alternatives.
	const std::vector<Case> cases = {
		{"*", "*"},
		{"Meshes", "Meshes"},
		{"Deformations", "Deformations"},
		{"Final", "Final"},
		{"Meshes#Talvenor.Spine.L1/Surface.Left", "Meshes#Talvenor.Spine.L1/Surface.Left"},
		{"*/key_1", "*/key_1"},
		// Pseudo-classes are sorted byte-wise ("!" < "-" < digits < "_" < letters); repeats go.
		{"*:selected:!focus:selected", "*:!focus:selected"},
		{"*:b:-a:!c:_d:1", "*:!c:-a:1:_d:b"},
		{"Images:focus", "Images:focus"},
		// Empty attribute values stay in the canonical text.
		{R"(*[hidden=""])", R"(*[hidden=""])"},
		{R"(*[[hidden=""]])", R"(*[[hidden=""]])"},
		{R"(Meshes[a=""][[b=""]]:x)", R"(Meshes[a=""][[b=""]]:x)"},
		// A double quote inside a value ends at the quote before the closing bracket.
		{R"(*[name="say "hi""])", R"(*[name="say "hi""])"},
		{R"(*[v="- 0.5"])", R"(*[v="- 0.5"])"},
		// Repeated alternatives stay.
		{"Meshes,Meshes", "Meshes,Meshes"},
		{"Meshes:b:a,Planes", "Meshes:a:b,Planes"},
		{"", ""},
	};
	for (const auto& c : cases)
	{
		// A new sink for each case, so the count of zero speaks for this text alone.
		Log::CaptureSink sink;
		const auto selector = Selector::parse(c.text);
		ASSERT_TRUE(selector.has_value()) << c.text;
		EXPECT_EQ(selector->str(), c.canonical) << c.text;
		// The text handed out and the text computed anew from the elements must agree.
		EXPECT_EQ(selector->computeStr(), c.canonical) << c.text;
		EXPECT_EQ(sink.count(), 0) << c.text;
		// The canonical text parses to itself.
		const auto again = Selector::parse(c.canonical);
		ASSERT_TRUE(again.has_value()) << c.canonical;
		EXPECT_EQ(again->str(), c.canonical);
	}
}

TEST(Selector, TheSubsystemsOwnTextsAreCanonical)
{
	// These come back byte for byte. "*:!selected:any-selected" is already in order because "!"
	// sorts before the letters.
	for (const std::string text : {"*", "Meshes", "PointClouds", "Keypoints", "Splines", "Images", "Planes", "Graphs", "Images:focus",
			 "Keypoints:focus", "*:focus", "*:!selected:any-selected", "Meshes:projective", "*:projective", R"(*[hidden="true"])",
			 R"(*[[hidden="true"]])", R"(Meshes[hidden_3d="true"])", R"(Meshes[[hidden_3d="true"]])", R"(*[hidden_xrays="true"]:projective)"})
		EXPECT_EQ(selectorOf(text).str(), text);
}

// The parts of an alternative have a fixed order: type, #identifier, /key, [structure attribute],
// [[item attribute]], then :pseudo-classes. "Meshes/k#a" and a double bracket before a single one
// fail for that reason, and a text without a type fails as well. Spaces are not trimmed.
TEST(Selector, RefusesTextsOutsideTheGrammarWithANote)
{
	// Each failing piece is reported by itself.
	struct Case
	{
		std::string text;
		std::string reportedPiece;
	};
	// An empty piece beside a comma is refused, although a wholly empty text is accepted by parse.
	const std::vector<Case> cases = {
		{" Meshes", " Meshes"},
		{"Meshes ", "Meshes "},
		{"Meshes#a#b", "Meshes#a#b"},
		{"Meshes/k#a", "Meshes/k#a"},
		{R"(*[[a="1"]][b="2"])", R"(*[[a="1"]][b="2"])"},
		{"*:", "*:"},
		{"*:!", "*:!"},
		{"#Talvenor.Spine", "#Talvenor.Spine"},
		{"*#", "*#"},
		{R"(*[="1"])", R"(*[="1"])"},
		{R"(*[a=1])", R"(*[a=1])"},
		{R"(*[a="x]y"])", R"(*[a="x]y"])"},
		{"Mesh\xc3\xa9s", "Mesh\xc3\xa9s"},
		// A comma inside a value cuts the text there.
		{R"(*[a="x,y"])", R"(*[a="x)"},
		{"Meshes, Planes", " Planes"},
		{"Meshes,", ""},
		{",Meshes", ""},
		{"Meshes,,Planes", ""},
	};
	for (const auto& c : cases)
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(Selector::parse(c.text).has_value()) << c.text;
		EXPECT_TRUE(sink.contains(Log::Note, "", parseMessage(c.reportedPiece))) << c.text;
		// Parsing stops at the first failing piece. The value "x,y" is cut into two pieces that
		// both break the grammar, yet only the first is reported.
		EXPECT_EQ(sink.count(), 1) << c.text;
	}
}

// These texts have the right shape and fail only because the type word is unknown; the words are
// case-sensitive. Callers get an empty optional and no note, unlike with a grammar error.
TEST(Selector, RefusesUnknownTypeTokensSilently)
{
	for (const std::string text : {"meshes", "Mesh", "MESHES", "Meshes,final", "Star:focus"})
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(Selector::parse(text).has_value()) << text;
		// Takes the part after the comma, which is "final" for "Meshes,final". Without a comma
		// find returns npos, and npos + 1 wraps to 0, so the whole text is used.
		EXPECT_FALSE(SelectorElem::parse(text.substr(text.find(',') + 1)).has_value()) << text;
		EXPECT_EQ(sink.count(), 0) << text;
	}
}

TEST(Selector, ElementParseFillsEveryField)
{
	// Uses every part of the grammar at once, so a part that lands in the wrong field shows up
	// below.
	const auto element = SelectorElem::parse(R"(Keypoints#Talvenor.Spine/Tip.L[side="left"][[hidden=""]]:focus:!selected)");
	ASSERT_TRUE(element.has_value());
	EXPECT_EQ(element->type, ContentType::Keypoints);
	EXPECT_EQ(element->identifier, "Talvenor.Spine");
	EXPECT_EQ(element->key, "Tip.L");
	EXPECT_EQ(element->attribute, SelectorElem::AttributeTest("side", "left"));
	EXPECT_EQ(element->dataAttribute, SelectorElem::AttributeTest("hidden", ""));
	EXPECT_EQ(element->pseudoClasses, (std::set<std::string>{"focus", "!selected"}));

	const auto any = SelectorElem::parse("*");
	ASSERT_TRUE(any.has_value());
	// A lone star sets no condition at all, which makes it equal to a default element.
	EXPECT_EQ(*any, SelectorElem());

	// Alone, the element parser takes a comma inside a value.
	const auto withComma = SelectorElem::parse(R"(*[a="x,y"])");
	ASSERT_TRUE(withComma.has_value());
	EXPECT_EQ(withComma->attribute->second, "x,y");
}

TEST(Selector, CanonicalTextOfConstructedAlternatives)
{
	// Empty identifiers, keys and attribute names are left out; empty values are kept.
	const SelectorElem element(ContentType::Planes, std::string(), std::string(), SelectorElem::AttributeTest("", "x"),
		SelectorElem::AttributeTest("hidden", ""), {"", "b", "!a"});
	// Of the two attribute tests only the one with a name is written. The empty pseudo-class is
	// dropped too, since writing it would give a bare colon that the parser refuses.
	EXPECT_EQ(element.str(), R"(Planes[[hidden=""]]:!a:b)");

	// Both ways of having no alternatives give the empty text, while a default element would give
	// "*".
	EXPECT_EQ(Selector().str(), "");
	EXPECT_EQ(Selector(std::vector<SelectorElem>{}).str(), "");
	EXPECT_EQ(Selector(SelectorElem(ContentType::Final)).str(), "Final");
}

TEST(Selector, EmptyAttributeValueSurvivesASaveAndLoad)
{
	const Selector original = selectorOf(R"(*[hidden=""])");
	Properties block;
	// The selector is stored as text and parsed again on reading, so an empty value dropped from
	// the text would be lost here.
	block.setParam("selector", original);
	Selector restored;
	ASSERT_TRUE(block.param("selector", restored));

	DescribedItem emptyValue;
	emptyValue.attributes.setParam("hidden", "");
	DescribedItem otherValue;
	otherValue.attributes.setParam("hidden", "true");
	// Has no hidden attribute at all. The selector must tell this from an attribute that is
	// present but empty.
	const DescribedItem missing;
	// The original and the restored selector go through the same checks, so a difference in
	// meaning is caught even where the texts look alike.
	for (const Selector* selector : std::vector<const Selector*>{&original, &restored})
	{
		EXPECT_TRUE(matches(*selector, emptyValue));
		EXPECT_FALSE(matches(*selector, otherValue));
		EXPECT_FALSE(matches(*selector, missing));
	}
}

TEST(Selector, LiteralAndOperators)
{
	// The literal gives an optional, as parse does: the empty text yields a selector that matches
	// nothing, a bad text yields no selector.
	const auto empty = ""_sel;
	ASSERT_TRUE(empty.has_value());
	EXPECT_TRUE(empty->elements().empty());
	EXPECT_FALSE(matches(*empty, DescribedItem()));
	EXPECT_FALSE("meshes"_sel.has_value());

	const auto meshes = "Meshes"_sel;
	ASSERT_TRUE(meshes.has_value());
	// The operator builds a new selector and leaves its left operand alone, as the unchanged text
	// of meshes shows below.
	const Selector both = *meshes || SelectorElem(ContentType::Planes);
	EXPECT_EQ(both.str(), "Meshes,Planes");
	EXPECT_EQ(meshes->str(), "Meshes");
	EXPECT_EQ((both || SelectorElem(ContentType::Planes)).str(), "Meshes,Planes,Planes");

	// Two bare elements can be joined as well. The default element on the right becomes "*", and
	// the order of the operands is kept.
	const Selector pair = SelectorElem(ContentType::Images, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"focus"})
		|| SelectorElem();
	EXPECT_EQ(pair.str(), "Images:focus,*");
	EXPECT_EQ(pair.elements().size(), 2u);
}

TEST(Selector, ConfigureFromString)
{
	Selector selector = selectorOf("Meshes:b:a");
	DescribedItem mesh;
	mesh.states = {"a", "b"};

	// No text at all is reported as a failure and leaves the selector alone, while an empty text
	// further down succeeds and empties it.
	EXPECT_FALSE(selector.configureFromString(std::nullopt));
	EXPECT_EQ(selector.str(), "Meshes:a:b");

	{
		Log::CaptureSink sink;
		// This is the selector's present canonical text, which must be accepted without a note.
		EXPECT_TRUE(selector.configureFromString(std::string("Meshes:a:b")));
		EXPECT_EQ(sink.count(), 0);
	}

	// An equivalent text written differently is parsed and normalised.
	EXPECT_TRUE(selector.configureFromString(std::string("Meshes:b:a:a")));
	EXPECT_EQ(selector.str(), "Meshes:a:b");

	// A failing text, also one that fails after a good alternative, changes nothing.
	EXPECT_FALSE(selector.configureFromString(std::string("Planes,planes")));
	EXPECT_FALSE(selector.configureFromString(std::string("Planes, Graphs")));
	EXPECT_EQ(selector.str(), "Meshes:a:b");
	EXPECT_EQ(selector.elements().size(), 1u);
	EXPECT_TRUE(matches(selector, mesh));

	// The empty text empties a selector that was not empty.
	EXPECT_TRUE(selector.configureFromString(std::string()));
	EXPECT_EQ(selector.str(), "");
	EXPECT_FALSE(matches(selector, mesh));
}

TEST(Selector, IdentifiersAndKeysMatchByDottedPrefix)
{
	struct Case
	{
		std::string required;
		std::string actual;
		bool matches;
	};
	// A name matches when it equals the required one or continues it with a dot. "Talvenor.SpineX"
	// continues "Talvenor.Spine" without a dot and fails. For "A." the continuation must begin
	// with "A..", so "A..x" matches and "A.x" does not.
	const std::vector<Case> cases = {
		{"Talvenor.Spine", "Talvenor.Spine", true},
		{"Talvenor.Spine", "Talvenor.Spine.Vertebra", true},
		{"Talvenor.Spine", "Talvenor.Spine.Vertebra.L1", true},
		{"Talvenor.Spine", "Talvenor.SpineX", false},
		{"Talvenor.Spine", "Talvenor", false},
		{"Talvenor.Spine", "", false},
		{"Talvenor.Spine", "talvenor.spine", false},
		{"A.", "A.", true},
		{"A.", "A..x", true},
		{"A.", "A.x", false},
		{"A", "AB.C", false},
	};
	for (const auto& c : cases)
	{
		DescribedItem item;
		item.identifier = c.actual;
		EXPECT_EQ(matches(Selector(SelectorElem(std::nullopt, c.required)), item), c.matches) << c.required << " / " << c.actual;

		DescribedItem keyed;
		keyed.key = c.actual;
		// Keys follow the same rule as identifiers, so the one table serves both.
		EXPECT_EQ(matches(Selector(SelectorElem(std::nullopt, std::nullopt, c.required)), keyed), c.matches)
			<< c.required << " / " << c.actual;
	}
}

TEST(Selector, TypeTest)
{
	DescribedItem untyped;
	// An item without a type passes only selectors that name none; it does not count as a match
	// for every type.
	untyped.type = std::nullopt;
	DescribedItem plane;
	plane.type = ContentType::Planes;
	DescribedItem finalItem;
	finalItem.type = ContentType::Final;

	EXPECT_TRUE(matches(selectorOf("*"), untyped));
	EXPECT_TRUE(matches(selectorOf("*"), plane));
	EXPECT_FALSE(matches(selectorOf("Meshes"), untyped));
	EXPECT_FALSE(matches(selectorOf("Meshes"), plane));
	EXPECT_TRUE(matches(selectorOf("Planes"), plane));

	const Selector finalSelector = selectorOf("Final");
	// Must hold before the element is read by index on the next line.
	ASSERT_EQ(finalSelector.elements().size(), 1u);
	// Pins the number behind Final, so inserting or reordering types before it fails here.
	EXPECT_EQ(static_cast<int>(*finalSelector.elements()[0].type), 8);
	EXPECT_TRUE(matches(finalSelector, finalItem));
	EXPECT_FALSE(matches(finalSelector, plane));
	EXPECT_FALSE(matches(finalSelector, untyped));
}

TEST(Selector, AttributeComparison)
{
	struct Case
	{
		std::string stored;
		std::string expected;
		bool matches;
	};
	// Equal texts match first, which is how "nan" matches itself although NaN never equals NaN.
	// Otherwise both sides must read as booleans, ignoring case and surrounding blanks, or both as
	// numbers. "true" against "1.0" fails because neither reading fits both, while "1" fits "true"
	// as a boolean and "1.0" as a number. A number may have trailing text, as in "3 mm". "1e999"
	// and "2e999" overflow and must not become equal as infinities. An empty text equals only
	// another empty text.
	const std::vector<Case> cases = {
		{"true", "true", true},
		{"TRUE", "true", true},
		{" true\t\n", "true", true},
		{"1", "true", true},
		{"0", "false", true},
		{"true", "false", false},
		{"yes", "true", false},
		{"true", "1.0", false},
		{"1", "1.0", true},
		{"-0", "0", true},
		{"0x10", "16", true},
		{"3abc", "3", true},
		{"3 mm", "3", true},
		{"5", "+5", true},
		{"0.1", "0.10", true},
		{"2147483648", "2147483648.0", true},
		{"1e999", "1e999", true},
		{"1e999", "2e999", false},
		{"abc", "ABC", false},
		{"nan", "nan", true},
		{"nan", "NaN", false},
		{"", "", true},
		{"", "0", false},
		{"x", "", false},
	};
	for (const auto& c : cases)
	{
		Properties block;
		block.setParam("hidden", c.stored);
		EXPECT_EQ(SelectorElem::matchAttribute(block, "hidden", c.expected), c.matches) << "'" << c.stored << "' vs '" << c.expected << "'";
	}

	// A missing attribute fails whatever is expected; sub-blocks are not searched.
	Properties block;
	// The attribute exists only in the sub-block, with an empty value. Neither the bare name nor a
	// path with a slash may reach it, even when the empty text is expected.
	block.addSubProperties("sub")->setParam("hidden", "");
	for (const std::string expected : {"", "true", "0"})
	{
		EXPECT_FALSE(SelectorElem::matchAttribute(block, "hidden", expected));
		EXPECT_FALSE(SelectorElem::matchAttribute(block, "sub/hidden", expected));
	}

	// Typed values compare through their stored text.
	Properties typed;
	typed.setParam("flag", true);
	typed.setParam("count", 16);
	typed.setParam("ratio", 0.25);
	// Each expected text is written differently from the value that was set: "1" for true, "0x10"
	// for 16, "2.5e-1" for 0.25. They match by the boolean and number readings.
	EXPECT_TRUE(SelectorElem::matchAttribute(typed, "flag", "1"));
	EXPECT_TRUE(SelectorElem::matchAttribute(typed, "count", "0x10"));
	EXPECT_TRUE(SelectorElem::matchAttribute(typed, "ratio", "2.5e-1"));
}

TEST(Selector, StructureAndItemAttributesAreSeparate)
{
	// Single brackets test the structure's attributes, double brackets those of the item. The four
	// checks cover both selectors against both places, so neither may fall back on the other.
	const Selector structureTest = selectorOf(R"(*[hidden="true"])");
	const Selector itemTest = selectorOf(R"(*[[hidden="true"]])");
	DescribedItem hiddenStructure;
	hiddenStructure.attributes.setParam("hidden", true);
	DescribedItem hiddenItem;
	hiddenItem.dataAttributes.setParam("hidden", "1");

	EXPECT_TRUE(matches(structureTest, hiddenStructure));
	EXPECT_FALSE(matches(structureTest, hiddenItem));
	EXPECT_TRUE(matches(itemTest, hiddenItem));
	EXPECT_FALSE(matches(itemTest, hiddenStructure));
}

TEST(Selector, PseudoClasses)
{
	struct Case
	{
		std::string selector;
		std::set<std::string> states;
		bool matches;
	};
	// A plain name needs that state in the set. A name with "!" is met when the negated word
	// itself is in the set, or when the plain state is absent. So "!selected" matches an empty
	// set, fails for {selected}, and matches {selected, !selected} because the explicit word
	// counts. For the same reason "focus:!focus" can match, but only when both words are given.
	const std::vector<Case> cases = {
		{"*:focus", {"focus"}, true},
		{"*:focus", {"!focus"}, false},
		{"*:focus", {}, false},
		{"*:!selected", {"!selected"}, true},
		{"*:!selected", {}, true},
		{"*:!selected", {"focus"}, true},
		{"*:!selected", {"selected"}, false},
		{"*:!selected", {"selected", "!selected"}, true},
		{"*:focus:!focus", {"focus"}, false},
		{"*:focus:!focus", {"focus", "!focus"}, true},
		{"*:!selected:any-selected", {"!selected", "any-selected", "!focus", "is2d"}, true},
		{"*:!selected:any-selected", {"selected", "any-selected"}, false},
		{"*:!selected:any-selected", {"!selected", "!any-selected"}, false},
		{"Meshes:projective", {"projective"}, true},
		{"Meshes:projective", {"!projective"}, false},
	};
	for (const auto& c : cases)
	{
		DescribedItem item;
		item.states = c.states;
		EXPECT_EQ(matches(selectorOf(c.selector), item), c.matches) << c.selector;
	}
}

TEST(Selector, AnyAlternativeMatches)
{
	const Selector selector = selectorOf("Planes,Meshes#Other,Meshes/Surface");
	// The default mesh matches by its key alone, through the last alternative. With the key
	// "Inner" no alternative fits, and changing the type to Planes then satisfies the first.
	DescribedItem item;
	EXPECT_TRUE(matches(selector, item));
	item.key = "Inner";
	EXPECT_FALSE(matches(selector, item));
	item.type = ContentType::Planes;
	EXPECT_TRUE(matches(selector, item));
}

TEST(Selector, StoredInConfigurationBlocks)
{
	Properties block;
	block.setParam("selector", selectorOf("Meshes:b:a"));
	EXPECT_EQ(block.param<std::string>("selector"), "Meshes:a:b");

	// The third argument is the default, which is stored beside the value and read back with
	// paramDefault.
	block.setParam("withDefault", selectorOf("Planes"), selectorOf("*"));
	EXPECT_EQ(block.param<std::string>("withDefault"), "Planes");
	std::string defaultText;
	ASSERT_TRUE(block.paramDefault("withDefault", defaultText));
	EXPECT_EQ(defaultText, "*");

	// Starts with another type, so the check shows that reading replaces the old alternatives
	// instead of adding to them.
	Selector read = selectorOf("Graphs");
	ASSERT_TRUE(block.param("selector", read));
	EXPECT_EQ(read.str(), "Meshes:a:b");

	// Missing or failing entries leave the selector as it was.
	EXPECT_FALSE(block.param("missing", read));
	// Stored as plain text, so nothing is parsed until the entry is read as a selector; the note
	// therefore appears inside the sink's scope.
	block.setParam("broken", "Meshes:");
	{
		Log::CaptureSink sink;
		EXPECT_FALSE(block.param("broken", read));
		EXPECT_TRUE(sink.contains(Log::Note, "", parseMessage("Meshes:")));
	}
	EXPECT_EQ(read.str(), "Meshes:a:b");

	// An entry that is present but empty is a valid selector and empties the target, unlike the
	// missing entry above.
	block.setParam("empty", "");
	ASSERT_TRUE(block.param("empty", read));
	EXPECT_EQ(read.str(), "");
}

TEST(Selector, ParsesConcurrently)
{
	// The first text changes on parsing and the other two do not, so a result mixed up between
	// threads would differ from the expected text.
	const std::vector<std::pair<std::string, std::string>> texts = {
		{"*:selected:!focus", "*:!focus:selected"},
		{R"(Meshes[hidden_3d="true"])", R"(Meshes[hidden_3d="true"])"},
		{"Keypoints#A.B/c", "Keypoints#A.B/c"},
	};
	// Shared by the eight threads and therefore atomic. The threads only count, and the single
	// check follows the joins.
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&texts, &failures, t]() {
			for (int i = 0; i < 200; ++i)
			{
				// The offset t makes neighbouring threads work on different texts in the same
				// round, and each thread still goes through all three: thread 1 takes the texts 1,
				// 2, 0, 1 and so on.
				const auto& [text, canonical] = texts[static_cast<std::size_t>(t + i) % texts.size()];
				const auto selector = Selector::parse(text);
				// The optional is tested first, so a failed parse is counted and not dereferenced.
				if (!selector || selector->str() != canonical)
					++failures;
			}
		});
	for (auto& thread : threads)
		thread.join();
	EXPECT_EQ(failures.load(), 0);
}
