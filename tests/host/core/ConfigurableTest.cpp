/*
 * Checks how configurable objects announce, store and read back their parameters. Small fixture
 * classes register their members with an owner through the `this` passed at construction. The
 * tests change those members directly or through a Properties block, then compare values and
 * signal counts. The usual path is configuration() writing an object into a block and configure()
 * reading that block into another object. An EmissionCounter adds up from the point where it is
 * connected, so a step inserted into a test shifts the expected counts after it. Further tests
 * cover which typed texts a parameter accepts and the words that describe it.
 */
#include "host/core/Configurable.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SubProperty.h"
#include "host/core/SubPropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;

namespace {

// The values run from 0 without gaps, in the order of the "None, Focus, All" lists set as the
// "values" attribute below. A name's position in that list is its number, so a reordered
// enumerator would no longer match its name.
enum class Shade : int
{
	None = 0,
	Focus = 1,
	All = 2
};

// Counts the emissions of a signal without arguments.
struct EmissionCounter
{
	template <class S>
	explicit EmissionCounter(const S& signal)
	{
		// The slot keeps the counter's address, so a counter must stay where it was constructed
		// once it is connected.
		signal.connect([this]() { ++count; });
	}
	int count = 0;
};

// Members register in declaration order, and the tests rely on both that order and the total of
// five. A member added or moved here changes the expected names and sizes.
class ParameterSettings : public Configurable
{
public:
	Parameter<int> count{"count", 3, this};
	Parameter<double> alpha{"alpha", 1.0, this};
	Parameter<Shade> shade{"shade", Shade::Focus, this};
	Parameter<std::vector<std::string>> selected{"selected", {}, this};
	Parameter<std::optional<double>> cutoff{"cutoff", std::nullopt, this};
};

class Rule : public Configurable
{
public:
	Parameter<std::string> selector{"selector", "", this};
};

class Sheet : public Configurable
{
public:
	Parameter<bool> enabled{"enabled", true, this};
	// The key is the same one ruleBlocks() writes, so a block built there can be read straight
	// into a Sheet.
	SubPropertyList<Rule> rules{"styleRules", this};
};

class ContributionFlags : public Configurable
{
public:
	// Assigns in the body, after the member has been constructed with its own default of false.
	// ContributionFlags(true) therefore holds a value that differs from the parameter's default.
	explicit ContributionFlags(bool value = false) { byDefault = value; }
	Parameter<bool> byDefault{"default", false, this};
	Parameter<std::vector<std::string>> selected{"selected", {}, this};
};

class Behaviour : public Configurable
{
public:
	SubProperty<ContributionFlags> contribute{"contribute", ContributionFlags(true), this};
};

// Tells whether each registered parameter lies within the bytes of the object itself and names it
// as owner. A copy that still listed the source's parameters would fail the address test. It suits
// only classes whose parameters are direct members, since one allocated elsewhere lies outside the
// range. An object without parameters passes.
template <class T>
bool ownsAllParameters(const T& object)
{
	const char* begin = reinterpret_cast<const char*>(&object);
	for (const ParameterBase* p : object.parameters())
		if (reinterpret_cast<const char*>(p) < begin || reinterpret_cast<const char*>(p) >= begin + sizeof(T) || p->owner() != &object)
			return false;
	return true;
}

// Adds one "styleRules" sub-block per selector. Repeated calls with the same name append rather
// than reuse, so the blocks keep the order of the selectors, and an empty list gives a block with
// no rules.
Properties ruleBlocks(const std::vector<std::string>& selectors)
{
	Properties block;
	for (const auto& s : selectors)
		block.addSubProperties("styleRules")->setParam("selector", s);
	return block;
}

}

TEST(ParameterChange, EmitsOnlyOnRealChange)
{
	const double nan = std::nan("");
	{
		Parameter<double> p("d", 1.0);
		EmissionCounter c(p.signalValueChanged);
		EXPECT_FALSE(p.setValue(1.0));
		EXPECT_TRUE(p.setValue(2.0));
		// NaN compares unequal even to itself, so writing it twice counts as two changes. With the
		// steps to 2.0 before and after, that makes four emissions; the repeated 1.0 and 2.0 add
		// none.
		EXPECT_TRUE(p.setValue(nan));
		EXPECT_TRUE(p.setValue(nan));
		p = 2.0;
		p = 2.0;
		EXPECT_EQ(c.count, 4);
		EXPECT_EQ(static_cast<double>(p), 2.0);
	}
	{
		Parameter<std::vector<double>> p("v", {1.0, 2.0});
		EmissionCounter c(p.signalValueChanged);
		p = std::vector<double>{1.0, 2.0};
		EXPECT_EQ(c.count, 0);
		// One assignment changes the length, the next a single element at equal length; each must
		// be noticed.
		p = std::vector<double>{1.0, 2.0, 3.0};
		p = std::vector<double>{1.0, 2.5, 3.0};
		EXPECT_EQ(c.count, 2);
		// A NaN inside a list makes the whole list unequal to itself, so both assignments emit and
		// the count goes from 2 to 4.
		p = std::vector<double>{nan};
		p = std::vector<double>{nan};
		EXPECT_EQ(c.count, 4);
	}
	{
		Parameter<Eigen::Vector3d> p("v3", Eigen::Vector3d(1, 2, 3));
		EmissionCounter c(p.signalValueChanged);
		p = Eigen::Vector3d(1, 2, 3);
		p = Eigen::Vector3d(1, 2, 4);
		// As with lists, one NaN component is enough to make a repeated vector count as changed:
		// one emission for 4 and two for the NaN vectors.
		p = Eigen::Vector3d(nan, 2, 4);
		p = Eigen::Vector3d(nan, 2, 4);
		EXPECT_EQ(c.count, 3);
	}
	{
		Parameter<std::optional<double>> p("o", std::nullopt);
		EmissionCounter c(p.signalValueChanged);
		// Unset to unset is no change. Only the step to 1.0 and the step back to unset emit,
		// giving two.
		p = std::nullopt;
		p = 1.0;
		p = 1.0;
		p = std::nullopt;
		EXPECT_EQ(c.count, 2);
	}
	{
		Parameter<Shade> p("s", Shade::None);
		EmissionCounter c(p.signalValueChanged);
		p = Shade::None;
		p = Shade::All;
		EXPECT_FALSE(p.isDefault());
		// The first reset goes from All back to None and emits; the second finds the default
		// already in place and stays silent.
		p.reset();
		p.reset();
		EXPECT_TRUE(p.isDefault());
		EXPECT_EQ(c.count, 2);
	}
}

TEST(ConfigurableParameters, ConfigurationWritesInRegistrationOrder)
{
	ParameterSettings s;
	// Only shade records its default, which is why paramDefault() further down succeeds for it and
	// fails for count.
	s.shade.setRecordDefault(true);
	s.shade.setType(8);
	s.shade.setAttribute("values", "None, Focus, All");
	s.shade.setAttribute("label", "Shade");
	s.shade = Shade::All;
	s.selected = std::vector<std::string>{"a", "b"};

	Properties p;
	s.configuration(&p);
	// The unset cutoff leaves no entry at all, so four names are written for five parameters.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"count", "alpha", "shade", "selected"}));
	EXPECT_EQ(p.findParam("shade")->value.kind, PropertiesDetail::ValueKind::Int);
	EXPECT_EQ(p.param<int>("shade"), 2);
	int def = -1;
	EXPECT_TRUE(p.paramDefault("shade", def));
	EXPECT_EQ(def, 1);
	EXPECT_FALSE(p.paramDefault("count", def));
	EXPECT_EQ(p.paramType("shade"), 8);
	// Attributes come back ordered by name, not by when they were set: "label" was set last but is
	// listed first.
	EXPECT_EQ(p.paramAttributes("shade"), (std::vector<PropertiesDetail::Attribute>{{"label", "Shade"}, {"values", "None, Focus, All"}}));

	s.cutoff = 2.5;
	s.configuration(&p);
	EXPECT_EQ(p.param<double>("cutoff"), 2.5);
	// Writing into a block that already holds cutoff has to remove the entry. A leftover 2.5 would
	// otherwise be read back as a set value.
	s.cutoff = std::nullopt;
	s.configuration(&p);
	EXPECT_FALSE(p.hasParam("cutoff"));
	// A null block is accepted and nothing is written; reaching the end of the test is the check.
	s.configuration(nullptr);
}

TEST(ConfigurableParameters, ConfigureChangesOnlyWhatIsStored)
{
	ParameterSettings s;
	EmissionCounter changes(s.signalParametersChanged);
	Properties p;
	p.setParam("count", 7);
	p.setParam("shade", 2);
	// Text that can't be read as a number leaves alpha at 1.0 without an emission, and the unknown
	// name is ignored. Only count, shade and cutoff change, hence three emissions.
	p.setParam("alpha", "not a number");
	p.setParam("cutoff", 0.25);
	p.setParam("unknown", 1);
	s.configure(&p);
	EXPECT_EQ(s.count.value(), 7);
	EXPECT_EQ(s.shade.value(), Shade::All);
	EXPECT_EQ(s.alpha.value(), 1.0);
	EXPECT_EQ(s.cutoff.value(), 0.25);
	EXPECT_EQ(changes.count, 3);

	// The same block again brings no new values, so nothing is emitted.
	s.configure(&p);
	EXPECT_EQ(changes.count, 3);
	s.configure(nullptr);
	EXPECT_EQ(changes.count, 3);

	// Out-of-range enumeration values are taken as they are.
	p.setParam("shade", 9);
	s.configure(&p);
	EXPECT_EQ(static_cast<int>(s.shade.value()), 9);

	// The shade of 9 was the fourth emission. Going back to the defaults changes count, shade and
	// cutoff, making seven; alpha never left its default.
	s.configureDefaults();
	EXPECT_EQ(s.count.value(), 3);
	EXPECT_EQ(s.shade.value(), Shade::Focus);
	EXPECT_EQ(s.cutoff.value(), std::nullopt);
	EXPECT_EQ(changes.count, 7);
}

// What a user types for a parameter is taken only when configure() would read it.
TEST(ParameterText, AcceptsOnlyValuesOfItsType)
{
	Parameter<bool> flag("flag", true);
	Parameter<int> count("count", 3);
	Parameter<double> alpha("alpha", 1.0);
	Parameter<std::optional<double>> cutoff("cutoff", std::nullopt);
	Parameter<Shade> shade("shade", Shade::Focus);
	Parameter<Shade> listedShade("listedShade", Shade::Focus);
	listedShade.setAttribute("values", "None, Focus, All");
	Parameter<std::string> label("label", "");

	struct Case
	{
		const ParameterBase& parameter;
		const char* text;
		bool accepted;
	};
	// Without a list of names shade takes any whole number, such as 7. The three names of
	// listedShade limit it to 0 to 2, and they match regardless of case and surrounding blanks. An
	// optional parameter accepts what its inner type accepts.
	const Case cases[] = {
		{flag, "true", true}, {flag, "FALSE", true}, {flag, "True", true}, {flag, "1", true}, {flag, "0", true},
		{flag, "no", false}, {flag, "off", false}, {flag, "maybe", false}, {flag, "", false}, {flag, "2", false},
		{count, "12", true}, {count, "-4", true}, {count, "1.5", false}, {count, "12abc", false}, {count, "", false},
		{alpha, "0.25", true}, {alpha, "1e-3", true}, {alpha, "half", false}, {alpha, "0.5x", false},
		{cutoff, "2", true}, {cutoff, "two", false},
		{shade, "7", true}, {shade, "x", false},
		{listedShade, "0", true}, {listedShade, "2", true}, {listedShade, "3", false}, {listedShade, "-1", false},
		{listedShade, "All", true}, {listedShade, "focus", true}, {listedShade, " None ", true}, {listedShade, "Some", false},
		{label, "anything at all", true}, {label, "", true},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.parameter.acceptsText(c.text), c.accepted) << c.parameter.name() << " = '" << c.text << "'";

	// Whatever is accepted is what configure() reads.
	for (const Case& c : cases)
	{
		// Only count is read back here, because its accepted texts "12" and "-4" are exactly what
		// std::to_string gives for the values.
		if (!c.accepted || &c.parameter != &count)
			continue;
		Properties block;
		block.setParam("count", std::string(c.text));
		count.configure(&block);
		EXPECT_EQ(std::to_string(count.value()), c.text);
	}

	EXPECT_EQ(flag.expectedText(), "true, false, 1 or 0");
	EXPECT_EQ(count.expectedText(), "a whole number");
	EXPECT_EQ(cutoff.expectedText(), "a number");
	EXPECT_EQ(listedShade.expectedText(), "a choice by its name or number, 0 to 2 (0 None, 1 Focus, 2 All)");
	EXPECT_EQ(label.expectedText(), "");

	// A choice typed by its name is read as its number.
	for (const auto& [typed, read] : {std::pair{"All", Shade::All}, std::pair{"focus", Shade::Focus}, std::pair{"0", Shade::None}})
	{
		Properties block;
		// storedText() turns a choice's name into what the block should hold, so "All" arrives as
		// 2 and "focus" as 1. A text that is already a number, such as "0", is still read as that
		// number.
		block.setParam("listedShade", listedShade.storedText(typed));
		listedShade.configure(&block);
		EXPECT_EQ(listedShade.value(), read) << typed;
	}
	EXPECT_EQ(label.storedText("All"), "All") << "names are choices of enumerations only";
	EXPECT_EQ(shade.storedText("All"), "All") << "an enumeration without names keeps the text";
}

// A number is taken only when it is finite and within the range the parameter states, each
// component of a vector or list alike; without a stated range only finiteness is asked.
TEST(ParameterText, NumbersMustBeFiniteAndWithinTheirRange)
{
	Parameter<double> blending("blending", 0.5);
	blending.setAttribute("min", "0.0");
	blending.setAttribute("max", "1.0");
	Parameter<std::optional<double>> cutoff("cutoff", std::nullopt);
	cutoff.setAttribute("min", "0");
	Parameter<int> modes("modes", 5);
	modes.setAttribute("min", "1");
	Parameter<int> steps("steps", 5);
	steps.setAttribute("max", "10");
	Parameter<double> free("free", 0.0);
	Parameter<Eigen::Vector4d> colour("colour", Eigen::Vector4d(1, 0, 0, 1));
	Parameter<Eigen::Vector3d> unit("unit", Eigen::Vector3d::Zero());
	unit.setAttribute("min", "-1");
	unit.setAttribute("max", "1");
	Parameter<std::vector<double>> weights("weights", {});
	weights.setAttribute("min", "0");
	Parameter<double> oddBounds("oddBounds", 0.0);
	// A bound that does not parse as a number is ignored, so -5 is accepted below while NaN is
	// still refused.
	oddBounds.setAttribute("min", "low");
	// A positive number, and one with an upper bound as well.
	Parameter<double> spacing("spacing", 1.0);
	spacing.setAttribute("min", "0");
	spacing.setAttribute("minExclusive", "true");
	Parameter<double> edge("edge", 1.0);
	edge.setAttribute("min", "0");
	edge.setAttribute("minExclusive", "true");
	edge.setAttribute("max", "100");
	Parameter<double> notExcluded("notExcluded", 1.0);
	notExcluded.setAttribute("min", "0");
	// The attribute's value counts, not just its presence: with "false" the minimum itself stays
	// allowed.
	notExcluded.setAttribute("minExclusive", "false");

	struct Case
	{
		const ParameterBase& parameter;
		const char* text;
		bool accepted;
	};
	// Bounds are inclusive unless minExclusive is "true". Then "-0" is refused along with "0",
	// since the two compare equal, while 1e-300 passes. "1e999" is beyond the range of a double
	// and is refused even by a parameter without bounds.
	const Case cases[] = {
		{blending, "0", true}, {blending, "1", true}, {blending, "0.25", true}, {blending, "2", false}, {blending, "-0.01", false},
		{blending, "1.0000001", false}, {blending, "nan", false}, {blending, "inf", false}, {blending, "-inf", false},
		{cutoff, "0", true}, {cutoff, "1e300", true}, {cutoff, "-1", false}, {cutoff, "nan", false},
		{modes, "1", true}, {modes, "0", false}, {modes, "-1", false},
		{steps, "10", true}, {steps, "11", false}, {steps, "-5", true},
		{free, "-1e300", true}, {free, "nan", false}, {free, "inf", false}, {free, "1e999", false},
		{colour, "1 0 0 1", true}, {colour, "-1 2 0 1e308", true}, {colour, "nan inf -1 1e308", false}, {colour, "1 0 0 inf", false},
		{unit, "1 -1 0", true}, {unit, "0 0 1.5", false}, {unit, "0 nan 0", false},
		{weights, "0 1 2", true}, {weights, "1 -1", false}, {weights, "1 nan", false},
		{oddBounds, "-5", true}, {oddBounds, "nan", false},
		{spacing, "0", false}, {spacing, "-0", false}, {spacing, "-1", false}, {spacing, "1e-300", true}, {spacing, "4", true}, {spacing, "inf", false},
		{edge, "0", false}, {edge, "100", true}, {edge, "100.5", false}, {edge, "0.5", true},
		{notExcluded, "0", true}, {notExcluded, "-0.5", false},
	};
	for (const Case& c : cases)
		EXPECT_EQ(c.parameter.acceptsText(c.text), c.accepted) << c.parameter.name() << " = '" << c.text << "'";

	// The bounds appear as they were written in the attributes, so "0.0" is not shortened to "0".
	EXPECT_EQ(blending.expectedText(), "a number, 0.0 to 1.0");
	EXPECT_EQ(cutoff.expectedText(), "a number, 0 or more");
	EXPECT_EQ(modes.expectedText(), "a whole number, 1 or more");
	EXPECT_EQ(steps.expectedText(), "a whole number, 10 or less");
	EXPECT_EQ(unit.expectedText(), "3 numbers, each -1 to 1");
	EXPECT_EQ(free.expectedText(), "a number");
	EXPECT_EQ(oddBounds.expectedText(), "a number") << "a bound that is no number states no range";
	EXPECT_EQ(spacing.expectedText(), "a number, more than 0");
	EXPECT_EQ(edge.expectedText(), "a number, more than 0, up to 100");
	EXPECT_EQ(notExcluded.expectedText(), "a number, 0 or more");
}

// What a user is told of a parameter: its type in words, its default as configure() reads it and
// the names of its choices.
TEST(ParameterText, TypeDefaultAndChoicesInWords)
{
	Parameter<bool> flag("flag", true);
	Parameter<int> count("count", 3);
	Parameter<double> alpha("alpha", 0.5);
	Parameter<std::optional<double>> cutoff("cutoff", std::nullopt);
	Parameter<std::optional<int>> limit("limit", 7);
	Parameter<Shade> shade("shade", Shade::Focus);
	Parameter<Shade> listedShade("listedShade", Shade::All);
	listedShade.setAttribute("values", "None, Focus, All");
	Parameter<std::string> label("label", "liver");
	Parameter<Eigen::Vector3d> offset("offset", Eigen::Vector3d(1, 2, 3));
	Parameter<std::vector<std::string>> names("names", {});

	struct Case
	{
		const ParameterBase& parameter;
		std::string type, defaultText;
		std::vector<std::string> choices;
	};
	// A choice states its default as the number configure() reads, "2" for All, with the names
	// given separately. An unset optional and an empty list both give an empty default text.
	const Case cases[] = {
		{flag, "bool", "true", {}},
		{count, "whole number", "3", {}},
		{alpha, "number", "0.5", {}},
		{cutoff, "number, optional", "", {}},
		{limit, "whole number, optional", "7", {}},
		{shade, "whole number", "1", {}},
		{listedShade, "choice", "2", {"None", "Focus", "All"}},
		{label, "text", "liver", {}},
		{offset, "3 numbers", PropertyValueTraits<Eigen::Vector3d>::toText(Eigen::Vector3d(1, 2, 3)), {}},
		{names, "list of texts", "", {}},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(c.parameter.typeText(), c.type) << c.parameter.name();
		EXPECT_EQ(c.parameter.defaultText(), c.defaultText) << c.parameter.name();
		EXPECT_EQ(c.parameter.choices(), c.choices) << c.parameter.name();
	}
}

TEST(ConfigurableParameters, DeprecatedNameIsReadWithAWarning)
{
	ParameterSettings s;
	s.alpha.addDeprecatedName("opacity");
	s.alpha.addDeprecatedName("transparency");
	Properties p;
	p.setParam("transparency", 0.2);
	// Both old names are in the block. The one added first to the parameter wins, whatever the
	// order in the block, so alpha becomes 0.3 and not 0.2.
	p.setParam("opacity", 0.3);
	{
		Log::CaptureSink sink;
		s.configure(&p);
		EXPECT_EQ(s.alpha.value(), 0.3);
		EXPECT_TRUE(sink.contains(3, "Core.Parameter", "Using deprecated parameter name 'opacity'. Please use: 'alpha' instead."));
		EXPECT_EQ(sink.count(1), 1);
	}
	// Once the current name is present the old ones are not consulted, so no message is logged
	// although they are still in the block.
	p.setParam("alpha", 0.4);
	{
		Log::CaptureSink sink;
		s.configure(&p);
		EXPECT_EQ(s.alpha.value(), 0.4);
		EXPECT_EQ(sink.count(1), 0);
	}
}

TEST(ConfigurableParameters, RegistrationFollowsLifetimes)
{
	ParameterSettings s;
	EXPECT_EQ(s.parameter("alpha"), &s.alpha);
	EXPECT_EQ(s.parameter("missing"), nullptr);
	{
		// Registers itself on construction and leaves the list on destruction, so the size is six
		// inside this scope and five after it.
		Parameter<int> extra("extra", 0, &s);
		EXPECT_EQ(s.parameters().back(), &extra);
		EmissionCounter changes(s.signalParametersChanged);
		extra = 5;
		EXPECT_EQ(changes.count, 1);
		// Registering a parameter with the owner it already has must not list it twice.
		s.registerParameter(&extra);
		EXPECT_EQ(s.parameters().size(), 6u);
	}
	EXPECT_EQ(s.parameters().size(), 5u);

	// Held on the heap so that it can outlive the inner owner and be destroyed at a chosen point.
	auto orphan = std::make_unique<Parameter<int>>("orphan", 0);
	{
		ParameterSettings owner;
		owner.registerParameter(orphan.get());
		EXPECT_EQ(orphan->owner(), &owner);
		// A parameter has one owner at a time: registering it with s takes it out of the first
		// owner's list, which drops back to five.
		s.registerParameter(orphan.get());
		EXPECT_EQ(orphan->owner(), &s);
		EXPECT_EQ(owner.parameters().size(), 5u);
		owner.registerParameter(orphan.get());
	}
	// The destroyed owner has cleared the back pointer. Were it left set, destroying the orphan
	// below would reach into an object that no longer exists.
	EXPECT_EQ(orphan->owner(), nullptr);
	EXPECT_EQ(s.parameters().size(), 5u);
	orphan.reset();
}

TEST(ConfigurableParameters, CopiesAndMovesOwnTheirParameters)
{
	ParameterSettings a;
	a.count = 5;
	EmissionCounter aChanges(a.signalParametersChanged);

	// The copy must list its own members, not those of a. Otherwise a change to b would be
	// announced by a, and writing b would store a's values.
	ParameterSettings b(a);
	EXPECT_TRUE(ownsAllParameters(b));
	EXPECT_TRUE(ownsAllParameters(a));
	EXPECT_EQ(b.parameters().size(), 5u);
	EXPECT_EQ(b.parameters()[0], &b.count);
	EXPECT_EQ(b.count.value(), 5);
	EmissionCounter bChanges(b.signalParametersChanged);
	b.count = 6;
	EXPECT_EQ(bChanges.count, 1);
	EXPECT_EQ(aChanges.count, 0);
	Properties p;
	b.configuration(&p);
	EXPECT_EQ(p.param<int>("count"), 6);

	ParameterSettings c(std::move(b));
	EXPECT_TRUE(ownsAllParameters(c));
	EXPECT_EQ(c.count.value(), 6);

	a = c;
	EXPECT_TRUE(ownsAllParameters(a));
	EXPECT_EQ(a.count.value(), 6);
	// Assignment keeps the connection made to a earlier and emits only for count, which goes from
	// 5 to 6; the other values were already equal.
	EXPECT_EQ(aChanges.count, 1);

	// The vector moves its elements to new storage as it grows. Each move has to register the
	// parameters at their new addresses and keep the values already set.
	std::vector<ParameterSettings> many;
	for (int i = 0; i < 20; ++i)
	{
		many.emplace_back();
		many.back().count = i;
	}
	for (int i = 0; i < 20; ++i)
	{
		EXPECT_TRUE(ownsAllParameters(many[i])) << i;
		EXPECT_EQ(many[i].count.value(), i);
	}
}

TEST(SubPropertyListTest, ConfigureReplacesAllElementsAndEmitsOnce)
{
	Sheet sheet;
	// The list starts with one element, so a configure() that appended would end with four instead
	// of three.
	sheet.rules.append(Rule());
	EmissionCounter listChanges(sheet.rules.signalValueChanged);
	EmissionCounter sheetChanges(sheet.signalParametersChanged);

	const Properties block = ruleBlocks({"Meshes", "Planes", "*"});
	sheet.configure(&block);
	ASSERT_EQ(sheet.rules.size(), 3u);
	EXPECT_EQ(sheet.rules[0].selector.value(), "Meshes");
	EXPECT_EQ(sheet.rules[1].selector.value(), "Planes");
	EXPECT_EQ(sheet.rules[2].selector.value(), "*");
	// Three elements are replaced, yet the list emits once and the sheet passes that on once, not
	// once per element.
	EXPECT_EQ(listChanges.count, 1);
	EXPECT_EQ(sheetChanges.count, 1);

	// A block without rules empties the list, and that counts as a change. A null block, by
	// contrast, is ignored.
	const Properties none;
	sheet.configure(&none);
	EXPECT_TRUE(sheet.rules.empty());
	EXPECT_EQ(listChanges.count, 2);
	sheet.rules.configure(nullptr);
	EXPECT_EQ(listChanges.count, 2);
}

TEST(SubPropertyListTest, ConfigurationRoundTrip)
{
	Sheet sheet;
	sheet.rules.setAttribute("tight", "true");
	sheet.rules.setAttribute("collapsible", "true");
	const Properties block = ruleBlocks({"Meshes", "Planes"});
	sheet.configure(&block);
	sheet.enabled = false;

	Properties out;
	// An old rule already in the target must disappear on writing; if it stayed, three blocks
	// would be found instead of two.
	out.addSubProperties("styleRules")->setParam("selector", "stale");
	sheet.configuration(&out);
	EXPECT_EQ(out.paramNames(), (std::vector<std::string>{"enabled"}));
	const auto written = out.subPropertiesAll("styleRules");
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(written[0]->param<std::string>("selector"), "Meshes");
	EXPECT_EQ(written[1]->param<std::string>("selector"), "Planes");
	// Attributes set on the list are written to the element blocks, again ordered by name.
	EXPECT_EQ(written[1]->attributes(), (std::vector<PropertiesDetail::Attribute>{{"collapsible", "true"}, {"tight", "true"}}));

	Sheet restored;
	restored.configure(&out);
	EXPECT_FALSE(restored.enabled.value());
	Properties again;
	// The written blocks carry the list's attributes, so the restored list needs the same ones
	// before its output can equal the first.
	restored.rules.setAttributes(sheet.rules.attributes());
	restored.configuration(&again);
	EXPECT_EQ(again, out);
}

TEST(SubPropertyListTest, EveryElementForwardsExactlyOnce)
{
	Sheet sheet;
	EmissionCounter listChanges(sheet.rules.signalValueChanged);
	EmissionCounter sheetChanges(sheet.signalParametersChanged);
	for (int i = 0; i < 17; ++i)
	{
		Rule rule;
		rule.selector = "r" + std::to_string(i);
		sheet.rules.append(std::move(rule));
	}
	EXPECT_EQ(listChanges.count, 17);
	EXPECT_EQ(sheetChanges.count, 17);
	// Connecting again must replace the existing connections. If it added to them, the 17 changes
	// below would be counted twice and the total would be 51 instead of 34.
	sheet.rules.updateSignalConnections();
	for (std::size_t i = 0; i < sheet.rules.size(); ++i)
	{
		EXPECT_EQ(sheet.rules[i].selector.value(), "r" + std::to_string(i));
		EXPECT_TRUE(ownsAllParameters(sheet.rules[i]));
		sheet.rules[i].selector = "changed";
	}
	EXPECT_EQ(listChanges.count, 34);

	// Erasing the first element emits once and shifts the others. Changing the new first and last
	// elements then adds exactly one each, from 35 to 37, so the connections have followed the
	// shift.
	EXPECT_TRUE(sheet.rules.erase(0));
	EXPECT_EQ(listChanges.count, 35);
	EXPECT_EQ(sheet.rules[0].selector.value(), "changed");
	sheet.rules[0].selector = "after erase";
	sheet.rules.back().selector = "last";
	EXPECT_EQ(listChanges.count, 37);
	{
		Log::CaptureSink sink;
		// After the erase 16 elements remain, with indices 0 to 15. Index 16 is refused with a
		// logged message and no emission.
		EXPECT_FALSE(sheet.rules.erase(16));
		EXPECT_EQ(sink.count(4), 1);
	}
	EXPECT_EQ(listChanges.count, 37);

	sheet.rules.clear();
	// Clearing an empty list is no change, so the two calls add only one emission.
	sheet.rules.clear();
	EXPECT_EQ(listChanges.count, 38);
}

TEST(SubPropertyListTest, MoveAssignmentTakesOverTheElements)
{
	SubPropertyList<Rule> source("styleRules");
	source.setAttribute("hidden", "true");
	source.append(Rule());
	source.append(Rule());
	SubPropertyList<Rule> target("styleRules");
	target.append(Rule());
	EmissionCounter sourceChanges(source.signalValueChanged);
	EmissionCounter targetChanges(target.signalValueChanged);

	// Taking over both elements emits once on the target, and the attributes come along. The
	// elements must forward to the target from then on; the source's counter stays at zero
	// throughout.
	target = std::move(source);
	EXPECT_EQ(targetChanges.count, 1);
	ASSERT_EQ(target.size(), 2u);
	EXPECT_EQ(target.attribute("hidden"), "true");
	target[1].selector = "x";
	EXPECT_EQ(targetChanges.count, 2);
	EXPECT_EQ(sourceChanges.count, 0);
}

TEST(SubPropertyListTest, CopiedSheetForwardsItsOwnRules)
{
	Sheet original;
	const Properties block = ruleBlocks({"a", "b"});
	original.configure(&block);
	EmissionCounter originalChanges(original.signalParametersChanged);

	Sheet copy(original);
	EXPECT_TRUE(ownsAllParameters(copy));
	EmissionCounter copyChanges(copy.signalParametersChanged);
	ASSERT_EQ(copy.rules.size(), 2u);
	// The elements of the copied list have to report to the copy. Neither the original's signal
	// nor its second selector, still "b", may be touched.
	copy.rules[1].selector = "changed";
	EXPECT_EQ(copyChanges.count, 1);
	EXPECT_EQ(originalChanges.count, 0);
	EXPECT_EQ(original.rules[1].selector.value(), "b");
}

TEST(SubPropertyTest, StoredAsNamedSubBlock)
{
	Behaviour behaviour;
	EXPECT_TRUE(ownsAllParameters(behaviour.contribute.value()));
	EXPECT_TRUE(behaviour.contribute->byDefault.value());
	behaviour.contribute.setAttribute("tight", "true");
	behaviour.contribute.setAttribute("collapsible", "true");
	EmissionCounter changes(behaviour.signalParametersChanged);
	// The change passes through two levels: the inner parameter, the ContributionFlags holding it,
	// and then the signal of behaviour.
	behaviour.contribute->selected = std::vector<std::string>{"femur"};
	EXPECT_EQ(changes.count, 1);

	Properties p;
	behaviour.configuration(&p);
	const Properties* block = p.subProperties("contribute");
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->attributes(), (std::vector<PropertiesDetail::Attribute>{{"collapsible", "true"}, {"tight", "true"}}));
	EXPECT_EQ(block->param<bool>("default"), true);
	EXPECT_EQ(block->param<std::vector<std::string>>("selected"), std::vector<std::string>{"femur"});

	Behaviour restored;
	// Set to the opposite of the stored value, so the check below proves that true was really read
	// from the block.
	restored.contribute->byDefault = false;
	restored.configure(&p);
	EXPECT_TRUE(restored.contribute->byDefault.value());
	EXPECT_EQ(restored.contribute->selected.value(), std::vector<std::string>{"femur"});
	// A missing sub-block leaves the current value alone. This differs from a SubPropertyList,
	// which is emptied in the same case.
	const Properties empty;
	restored.configure(&empty);
	EXPECT_EQ(restored.contribute->selected.value(), std::vector<std::string>{"femur"});
}

namespace {

// Writes a parameter holding `value` into a block and reads it into a fresh parameter.
template <class T>
void expectStoredAndRestored(const T& value, const T& otherDefault, const std::string& label)
{
	Parameter<T> source("p", otherDefault);
	source.setRecordDefault(true);
	source = value;
	Properties block;
	source.configuration(&block);
	// Starts from the other default, so a target that read nothing would not match the stored
	// value.
	Parameter<T> target("p", otherDefault);
	target.configure(&block);
	EXPECT_TRUE(ParameterDetail::same(target.value(), value)) << label << ": " << block.param<std::string>("p").value_or("<absent>");
	if constexpr (!ParameterDetail::IsOptional<T>::value)
	{
		// Starts at the stored value, so reading the default must overwrite it (and Eigen's
		// fixed vectors start uninitialised otherwise).
		T def = value;
		EXPECT_TRUE(block.paramDefault("p", def)) << label;
		EXPECT_TRUE(ParameterDetail::same(def, otherDefault)) << label;
	}
}

}

TEST(ParameterChange, EveryValueTypeIsStoredAndRestored)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 0.1;
	// Both arguments must deduce the same T. That is why the zero vectors and matrices are
	// evaluated into plain Eigen types and the integer literals carry matching suffixes.
	expectStoredAndRestored(true, false, "bool");
	expectStoredAndRestored(-3, 0, "int");
	expectStoredAndRestored(300ul, 0ul, "unsigned long");
	expectStoredAndRestored(0.1, 1.0, "double");
	// The outer blanks are part of the value and must survive, as must the empty string in the
	// list of texts below.
	expectStoredAndRestored(std::string(" red "), std::string(), "text");
	expectStoredAndRestored(Shade::All, Shade::None, "enum");
	expectStoredAndRestored(Eigen::Vector4d(1, 0, 0, 0.5), Eigen::Vector4d::Zero().eval(), "vec4");
	expectStoredAndRestored(m, Eigen::Matrix4d::Zero().eval(), "mat4");
	expectStoredAndRestored(std::vector<double>{0.1, 1e-300}, std::vector<double>{}, "doubles");
	expectStoredAndRestored(std::vector<std::string>{"a", ""}, std::vector<std::string>{"x"}, "texts");
	expectStoredAndRestored(std::optional<double>(0.25), std::optional<double>(), "optional double");
	expectStoredAndRestored(std::optional<std::vector<std::string>>({"femur"}), std::optional<std::vector<std::string>>(), "optional texts");
}

// Bounds at a numeric type's limits read as what they mean, in describe's range and in the words of
// a refusal alike: the least positive number of a type as "more than 0", the greatest double as no
// bound, the single-precision limits as "within single precision"; what is accepted stays as the
// bounds say. Ordinary bounds keep their text.
TEST(ParameterText, BoundsAtATypesLimitsReadAsWhatTheyMean)
{
	using Float = std::numeric_limits<float>;
	using Double = std::numeric_limits<double>;
	const auto text = [](double v) {
		char written[32];
		// Seventeen significant digits identify a double uniquely, so the attribute parses back to
		// exactly the limit. The longest result, such as -1.7976931348623157e+308, has 24
		// characters and fits the buffer.
		std::snprintf(written, sizeof written, "%.17g", v);
		return std::string(written);
	};
	struct Case
	{
		std::optional<std::string> min, max;
		std::string range;
		std::vector<std::pair<std::string, bool>> accepted;
	};
	// Only the wording is simplified, not the check. With the smallest normal float as minimum,
	// about 1.2e-38, the range reads "more than 0" but 1e-40 is still refused; with the smallest
	// denormal float, about 1.4e-45, it is accepted. That row also shows that a single-precision
	// minimum alone brings in the precision phrase.
	const std::vector<Case> cases = {
		{text(Float::min()), text(Float::max()), "more than 0, within single precision", {{"1", true}, {"1e-40", false}, {"0", false}, {"1e39", false}}},
		{text(Float::denorm_min()), std::nullopt, "more than 0, within single precision", {{"1e-40", true}, {"0", false}}},
		{text(Double::min()), std::nullopt, "more than 0", {{"1e-300", true}, {"0", false}, {"-1", false}}},
		{text(Double::denorm_min()), text(Double::max()), "more than 0", {{"1e300", true}, {"0", false}}},
		{text(Double::lowest()), text(Double::max()), "", {{"-1e308", true}, {"1e308", true}}},
		{"0", text(Float::max()), "0 or more, within single precision", {{"0", true}, {"1e39", false}}},
		{text(-static_cast<double>(Float::max())), text(Float::max()), "any value within single precision", {{"-3e38", true}, {"4e38", false}}},
		{text(Float::min()), "100", "more than 0, up to 100, within single precision", {{"100", true}, {"101", false}}},
		{"-1", "1", "-1 to 1", {{"1", true}, {"2", false}}},
		{"1e-9", std::nullopt, "1e-9 or more", {{"1e-9", true}, {"0", false}}},
	};
	for (const Case& c : cases)
	{
		Parameter<double> p("p", 1.0);
		if (c.min)
			p.setAttribute("min", *c.min);
		if (c.max)
			p.setAttribute("max", *c.max);
		SCOPED_TRACE(c.min.value_or("-") + " .. " + c.max.value_or("-"));
		EXPECT_EQ(ParameterDetail::rangeText(p), c.range);
		// An empty range must leave just the type's words, without a trailing comma.
		EXPECT_EQ(p.expectedText(), c.range.empty() ? "a number" : "a number, " + c.range);
		for (const auto& [value, accepted] : c.accepted)
			EXPECT_EQ(p.acceptsText(value), accepted) << value;
	}
}
