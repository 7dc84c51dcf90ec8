/*
 * Exercises a block of named parameters, each stored as a text with a value kind, and the tree of
 * named sub-blocks below it. Values go in through setParam() and come out through param(), which
 * either fills an output and returns a bool or gives an optional. expectRoundTrip() takes the
 * value types through that pair and compares them with sameBits(). The later tests turn to order,
 * slash paths, copying and lookup by name in large blocks. Each test builds its own blocks, so no
 * state passes from one to the next.
 */
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

using namespace Talvenor;

namespace {

// A type of another library, stored through its own text conversion.
struct Tag
{
	std::string kind;
	int level = 0;
	// sameBits() ends in this operator for a Tag, and EXPECT_EQ needs it too.
	bool operator==(const Tag&) const = default;
};

// The values leave a gap, so that storing the position of Third, which is 1, would differ from
// storing its value 2.
enum class Mode : int
{
	First = 0,
	Third = 2
};

// Bitwise equality, so that -0.0 differs from 0.0 and NaN equals NaN.
template <class T>
bool sameBits(const T& a, const T& b)
{
	// memcmp tells apart the two zeros that == calls equal. The isnan() pair then accepts two NaNs
	// whatever their payload bits are.
	if constexpr (std::is_floating_point_v<T>)
		return std::memcmp(&a, &b, sizeof(T)) == 0 || (std::isnan(a) && std::isnan(b));
	else if constexpr (requires { a.data(); a.size(); typename T::Scalar; })
	{
		// T::Scalar is what selects this branch: a std::vector also has data() and size(), but
		// goes on to the next one. The Eigen types compared here have a fixed size, so the size of
		// a holds for b as well.
		for (int i = 0; i < a.size(); ++i)
			if (!sameBits(a.data()[i], b.data()[i]))
				return false;
		return true;
	}
	else if constexpr (requires { a.size(); a[0]; typename T::value_type; } && !std::is_same_v<T, std::string>)
	{
		// The sizes come first because the loop indexes b by the length of a. Elements recurse, so
		// a list of Vector3d is compared coefficient by coefficient. A std::string would match the
		// same requirements and is kept out, to be compared with ==.
		if (a.size() != b.size())
			return false;
		for (std::size_t i = 0; i < a.size(); ++i)
			if (!sameBits(a[i], b[i]))
				return false;
		return true;
	}
	else
		return a == b;
}

// Reads the value back twice, from the block and from a copy of it. ASSERT_TRUE returns from this
// function only, so a failed read skips the other checks of that value while the calling test goes
// on to its next one.
template <class T>
void expectRoundTrip(const T& value, const std::string& label)
{
	Properties p;
	p.setParam("v", value);
	T out{};
	ASSERT_TRUE(p.param("v", out)) << label;
	// The text is fetched only when the check fails, and shows whether writing or reading lost the
	// value.
	EXPECT_TRUE(sameBits(out, value)) << label << " text: " << *p.param<std::string>("v");
	// The copy keeps the value too.
	Properties copy = p;
	T again{};
	ASSERT_TRUE(copy.param("v", again)) << label;
	EXPECT_TRUE(sameBits(again, value)) << label;
}

// Fills the matrix row by row with numbers that short decimals would not keep. For i = 6, row 1
// and column 2, 7 * 0.1 - 0.7 leaves about 1e-16 instead of 0, because neither 0.1 nor 0.7 is
// exact in binary.
Eigen::Matrix4d awkwardMatrix()
{
	Eigen::Matrix4d m;
	for (int i = 0; i < 16; ++i)
		m(i / 4, i % 4) = (i + 1) * 0.1 - 0.7 + (i == 5 ? 1e-300 : 0.0);
	// Replaces the 0.9 the loop put here. The 3 by 3 corner used for the mat3 case leaves this
	// element out, so only the mat4 case carries the negative zero.
	m(3, 3) = -0.0;
	return m;
}

}

namespace Talvenor {

// Gives setParam() and param() their conversion for Tag: {"bone", 3} is stored as "bone:3". It has
// to be declared before the first use with a Tag, and inside the namespace of the primary
// template.
template <>
struct PropertyValueTraits<Tag>
{
	static std::string toText(const Tag& t) { return t.kind + ":" + std::to_string(t.level); }
	// Splits at the first colon, so a kind may hold none: "a:b:1" would give the kind "a" and pass
	// "b:1" on as the level. Text without a colon returns before out is touched.
	static bool fromText(const std::string& text, Tag& out)
	{
		const auto colon = text.find(':');
		if (colon == std::string::npos)
			return false;
		out.kind = text.substr(0, colon);
		return PropertyValueTraits<int>::fromText(text.substr(colon + 1), out.level);
	}
};

}

TEST(Properties, EveryValueTypeReadsBackUnchanged)
{
	const double tiny = std::numeric_limits<double>::denorm_min();
	expectRoundTrip(std::string(), "empty text");
	// A string keeps its outer blanks, unlike a number or a bool, which may be read from a text
	// with blanks around it.
	expectRoundTrip(std::string(" red, \\ blue "), "text with blanks, comma and backslash");
	expectRoundTrip(true, "true");
	expectRoundTrip(false, "false");
	expectRoundTrip(std::numeric_limits<int>::min(), "int min");
	expectRoundTrip(std::numeric_limits<int>::max(), "int max");
	expectRoundTrip(std::numeric_limits<long>::min(), "long min");
	// This lies above the range of long and, where long has 64 bits, above what a double holds
	// exactly, so a detour through either type would show.
	expectRoundTrip(std::numeric_limits<unsigned long>::max(), "unsigned long max");
	expectRoundTrip(0.1f, "float 0.1");
	expectRoundTrip(std::numeric_limits<float>::denorm_min(), "float denormal");
	// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
	// 9007199254740992 when it is stored. The labels have six decimals: 1e-300 and the denormal
	// both appear as 0.000000.
	for (double d : {0.1, 1e-300, -0.0, 1.0 / 3.0, tiny, std::numeric_limits<double>::max(), 9007199254740993.0, -1e22,
			 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")})
		expectRoundTrip(d, "double " + std::to_string(d));
	expectRoundTrip(Eigen::Vector2d(0.1, -0.0), "vec2");
	expectRoundTrip(Eigen::Vector3d(1.0 / 3.0, 1e-300, 2.5), "vec3");
	expectRoundTrip(Eigen::Vector4d(0.1, 0.2, 0.3, tiny), "vec4");
	expectRoundTrip(Eigen::Vector4f(0.1f, 0.2f, 1.0f / 3.0f, -0.0f), "vec4f");
	expectRoundTrip(Eigen::Matrix3d(awkwardMatrix().topLeftCorner<3, 3>()), "mat3");
	expectRoundTrip(awkwardMatrix(), "mat4");
	// No elements and one empty element need different texts, though plainly joining the elements
	// would give the same for both. The lists after them check an empty last element, and elements
	// that hold the comma, the backslash or outer blanks.
	expectRoundTrip(std::vector<std::string>{}, "empty text list");
	expectRoundTrip(std::vector<std::string>{""}, "one empty text");
	expectRoundTrip(std::vector<std::string>{"a", ""}, "text list ending empty");
	expectRoundTrip(std::vector<std::string>{"", "a,b", "c\\", " d "}, "text list with separators");
	expectRoundTrip(std::vector<int>{}, "empty int list");
	expectRoundTrip(std::vector<int>{-1, 0, std::numeric_limits<int>::max()}, "int list");
	expectRoundTrip(std::vector<double>{0.1, -0.0, 1e-300}, "double list");
	expectRoundTrip(std::vector<Eigen::Vector3d>{{0.1, 0.2, 0.3}, {-1, 1e300, 0}}, "vec3 list");
	expectRoundTrip(std::vector<Eigen::Vector4d>{{0.1, 0.2, 0.3, 1.0}}, "vec4 list");
	expectRoundTrip(Tag{"bone", 3}, "own type");
}

// Pins down the stored form, which operator== compares as well. The kind follows the C++ type and
// the text is the short one: 1.0 becomes "1" and stays a Double, an enum becomes an Int of its
// value, and a type with its own conversion becomes Text.
TEST(Properties, ValueKindAndTextOfTypedValues)
{
	Properties p;
	p.setParam("b", true);
	p.setParam("d", 1.0);
	p.setParam("v", Eigen::Vector3d(0.5, 0.5, 0.5));
	p.setParam("m", Mode::Third);
	p.setParam("t", Tag{"x", 1});
	// A literal decays to a pointer, which converts to bool implicitly; it has to arrive as Text
	// and not as true.
	p.setParam("c", "literal");
	EXPECT_EQ(p.findParam("b")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Bool, "true"}));
	EXPECT_EQ(p.findParam("d")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Double, "1"}));
	EXPECT_EQ(p.findParam("v")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Vec3d, "0.5 0.5 0.5"}));
	EXPECT_EQ(p.findParam("m")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Int, "2"}));
	EXPECT_EQ(p.findParam("t")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Text, "x:1"}));
	EXPECT_EQ(p.findParam("c")->value, (PropertiesDetail::Value{PropertiesDetail::ValueKind::Text, "literal"}));
	Mode mode = Mode::First;
	EXPECT_TRUE(p.param("m", mode));
	EXPECT_EQ(mode, Mode::Third);
}

// The stored kind does not limit a read: the text is converted to whatever type is asked for, so
// "0.5 0.5 0.5" serves as a vector and as a list of doubles.
TEST(Properties, ReadsAcrossTypesThroughTheText)
{
	Properties p;
	p.setParam("triple", "0.5 0.5 0.5");
	p.setParam("colour", "1.000000 0.000000 0.000000 1.000000");
	// These fractions are exact in float and in double, so the comparison with a Vector4d does not
	// depend on how floats are rounded to text.
	p.setParam("floats", Eigen::Vector4f(0.25f, 0.5f, 0.75f, 1.0f));
	p.setParam("plus", "+0.1");
	p.setParam("padded", " 0.4 \t");
	p.setParam("commas", "1, 2, 3");

	Eigen::Vector3d v3;
	ASSERT_TRUE(p.param("triple", v3));
	EXPECT_EQ(v3, Eigen::Vector3d(0.5, 0.5, 0.5));
	std::vector<double> list;
	ASSERT_TRUE(p.param("triple", list));
	EXPECT_EQ(list, (std::vector<double>{0.5, 0.5, 0.5}));
	Eigen::Vector4d v4;
	ASSERT_TRUE(p.param("colour", v4));
	EXPECT_EQ(v4, Eigen::Vector4d(1, 0, 0, 1));
	ASSERT_TRUE(p.param("floats", v4));
	EXPECT_EQ(v4, Eigen::Vector4d(0.25, 0.5, 0.75, 1.0));
	double d = 0;
	ASSERT_TRUE(p.param("plus", d));
	EXPECT_EQ(d, 0.1);
	ASSERT_TRUE(p.param("padded", d));
	EXPECT_EQ(d, 0.4);
	ASSERT_TRUE(p.param("commas", v3));
	EXPECT_EQ(v3, Eigen::Vector3d(1, 2, 3));

	// An expected value left empty means that the read has to fail. Letter case and outer blanks
	// do not matter and "1" and "0" count, but "2" is not taken as true, and the whole text has to
	// match, so "truex" fails.
	struct BoolCase
	{
		const char* text;
		std::optional<bool> expected;
	};
	for (const BoolCase& c : std::vector<BoolCase>{{"true", true}, {"false", false}, {"1", true}, {"0", false}, {"TRUE", true},
			 {" False ", false}, {"2", {}}, {"yes", {}}, {"", {}}, {"truex", {}}})
	{
		p.setParam("flag", c.text);
		EXPECT_EQ(p.param<bool>("flag"), c.expected) << c.text;
	}

	// What counts is the value and not the spelling: "2.0" and "1e3" are whole and read as 2 and
	// 1000, while "2.5" fails. The range is checked to the last unit: -2147483648 reads and
	// -2147483649 fails.
	struct IntCase
	{
		const char* text;
		std::optional<int> expected;
	};
	for (const IntCase& c : std::vector<IntCase>{{"42", 42}, {"-7", -7}, {"+3", 3}, {"2.0", 2}, {"1e3", 1000}, {"2.5", {}},
			 {"3000000000", {}}, {"-2147483648", std::numeric_limits<int>::min()}, {"-2147483649", {}}, {"50%", {}}, {"", {}}, {"nan", {}}})
	{
		p.setParam("n", c.text);
		EXPECT_EQ(p.param<int>("n"), c.expected) << c.text;
	}
}

// A caller can put its default in the output before reading, which works only if a failed read
// writes nothing. The outputs start with values that the stored texts would not give, so a partial
// write shows.
TEST(Properties, FailedReadLeavesOutputUnchanged)
{
	Properties p;
	// The number in front is readable, but the percent sign left over makes the read fail instead
	// of giving -75.
	p.setParam("percent", "-75%");
	p.setParam("half", "50%");
	p.setParam("pair", "1 2");
	p.setParam("negative", -1);
	p.setParam("word", "abc");

	double d = 7.0;
	EXPECT_FALSE(p.param("percent", d));
	EXPECT_FALSE(p.param("half", d));
	EXPECT_FALSE(p.param("missing", d));
	EXPECT_EQ(d, 7.0);
	Eigen::Vector3d v(9, 9, 9);
	EXPECT_FALSE(p.param("pair", v));
	EXPECT_EQ(v, Eigen::Vector3d(9, 9, 9));
	// A fixed-size read needs exactly its count of readable numbers, wherever the fault is.
	for (const char* text : {"1 2 3 4", "1 x 3", "1 2 3 x", "x 1 2 3", "1 2 +-3", ", ,", ""})
	{
		// "1 2 3 x" has three good numbers before the fault, and v must still be 9 9 9, so
		// elements may not reach the output before the whole text has been accepted.
		p.setParam("fixed", text);
		EXPECT_FALSE(p.param("fixed", v)) << text;
		EXPECT_EQ(v, Eigen::Vector3d(9, 9, 9)) << text;
	}
	unsigned long u = 5;
	// A negative number is refused and does not wrap round to a huge unsigned one.
	EXPECT_FALSE(p.param("negative", u));
	EXPECT_EQ(u, 5u);
	std::vector<int> ints{4};
	// A list may have any length, yet an unreadable word is a failure and not an empty list.
	EXPECT_FALSE(p.param("word", ints));
	EXPECT_EQ(ints, std::vector<int>{4});
	Tag tag{"keep", 1};
	EXPECT_FALSE(p.param("word", tag));
	EXPECT_EQ(tag, (Tag{"keep", 1}));
	EXPECT_EQ(p.param<std::string>("missing"), std::nullopt);
	EXPECT_EQ(p.param<std::string>("percent"), "-75%");
}

TEST(Properties, ReplacingKeepsPositionAndEditorHints)
{
	Properties p;
	p.setParam("a", 1);
	// The third argument is the parameter's default, which paramDefault() reads back below.
	p.setParam("b", 2, 0);
	p.setParam("c", 3);
	ASSERT_TRUE(p.setParamType("b", 8));
	ASSERT_TRUE(p.setParamAttributes("b", {{"values", "x, y"}, {"hidden", "true"}}));
	EXPECT_FALSE(p.setParamType("missing", 8));
	EXPECT_FALSE(p.setParamAttributes("missing", {}));

	// Only the value and its kind change here. The place between a and c, the type 8, the
	// attributes and the default 0 all stay, although this call gives none of them.
	p.setParam("b", std::string("text now"));
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(p.paramType("b"), 8);
	EXPECT_EQ(p.paramAttributes("b"), (std::vector<PropertiesDetail::Attribute>{{"values", "x, y"}, {"hidden", "true"}}));
	// Starts at -1 so that the 0 can only have come from the stored default.
	int def = -1;
	EXPECT_TRUE(p.paramDefault("b", def));
	EXPECT_EQ(def, 0);
	EXPECT_EQ(p.param<std::string>("b"), "text now");

	EXPECT_TRUE(p.removeParam("a"));
	EXPECT_FALSE(p.removeParam("a"));
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"b", "c"}));
	p.addSubProperties("kept");
	// Sub-blocks survive this, and a block that has only sub-blocks does not count as empty.
	p.clearParamsOnly();
	EXPECT_TRUE(p.paramNames().empty());
	EXPECT_EQ(p.numSubProperties(), 1u);
	EXPECT_FALSE(p.empty());
}

TEST(Properties, AppendingDistinctParametersKeepsTheirOrderAfterTheExistingOnes)
{
	const auto param = [](const std::string& name, const std::string& text) {
		PropertiesDetail::Param p;
		p.name = name;
		p.value = {PropertiesDetail::ValueKind::Text, text};
		return p;
	};
	Properties fresh;
	// The given order is kept, without sorting: b stays before a.
	fresh.appendDistinctParams({param("b", "1"), param("a", "2")});
	EXPECT_EQ(fresh.paramNames(), (std::vector<std::string>{"b", "a"}));

	Properties p;
	p.setParam("x", 1);
	p.addSubProperties("sub")->setParam("y", 2);
	p.appendDistinctParams({param("c", "3"), param("a", "4")});
	p.appendDistinctParams({});
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"x", "c", "a"}));
	EXPECT_EQ(p.param<int>("a"), 4);
	EXPECT_EQ(p.param<int>("sub/y"), 2);
	// Has to find the appended c. A lookup that missed it would add a second c at the end, and the
	// list of names below would show it.
	p.setParam("c", 5);
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"x", "c", "a"}));
	EXPECT_EQ(p.param<int>("c"), 5);
}

TEST(Properties, WalkingOrderIsNameThenAddition)
{
	Properties p;
	Properties* b1 = p.addSubProperties("b");
	Properties* a1 = p.addSubProperties("a");
	Properties* c1 = p.addSubProperties("c");
	Properties* b2 = p.addSubProperties("b");
	Properties* a2 = p.addSubProperties(std::make_unique<Properties>("a"));
	// Added as b1, a1, c1, b2, a2 and walked as a1, a2, b1, b2, c1: sorted by name, with equal
	// names in the order they were added.
	EXPECT_EQ(p.subProperties(), (std::vector<Properties*>{a1, a2, b1, b2, c1}));
	EXPECT_EQ(p.subPropertiesAll("b"), (std::vector<Properties*>{b1, b2}));
	EXPECT_EQ(p.subProperties("b"), b1);
	EXPECT_EQ(p.subProperties("none"), nullptr);
	EXPECT_EQ(p.addSubProperties(std::unique_ptr<Properties>()), nullptr);

	// With true a missing sub-block is made. The second call finds that one and adds no other.
	Properties* created = p.subProperties("d", true);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(created->name(), "d");
	EXPECT_EQ(p.subProperties("d", true), created);

	// A renamed sub-block walks under its new name.
	b1->setName("e");
	EXPECT_EQ(p.subProperties(), (std::vector<Properties*>{a1, a2, b2, c1, created, b1}));

	Properties other;
	// Deletion goes by the object and not by its name: p has sub-blocks called "a", but this one
	// belongs to another block.
	EXPECT_FALSE(p.deleteSubProperty(other.addSubProperties("a")));
	EXPECT_FALSE(p.deleteSubProperty(nullptr));
	EXPECT_TRUE(p.deleteSubProperty(a1));
	EXPECT_EQ(p.subProperties("a"), a2);
	// Removes every sub-block of the name and returns how many went. a1 is already deleted, so
	// only a2 is counted, and b2, c1, created and b1 remain.
	EXPECT_EQ(p.removeSubProperties("a"), 1u);
	EXPECT_EQ(p.removeSubProperties("a"), 0u);
	EXPECT_EQ(p.numSubProperties(), 4u);
}

TEST(Properties, PathReads)
{
	Properties p;
	// A sub-block's name may itself hold a slash, so a path cannot simply be cut at every slash:
	// no sub-block here is called "femur".
	p.addSubProperties("Meshes")->addSubProperties("femur/left")->setParam("name", "Left femur");
	// addSubProperties() adds another block even when the name exists, and the path below goes
	// through the first one.
	p.addSubProperties("Meshes")->setParam("name", "second, never reached");
	p.addSubProperties("a")->addSubProperties("b")->setParam("x", 3);
	p.setParam("a/b/x", 99);  // a parameter whose name holds "/" wins over the path

	EXPECT_EQ(p.param<std::string>("Meshes/femur/left/name"), "Left femur");
	EXPECT_EQ(p.param<int>("a/b/x"), 99);
	// A name given as part of a longer text reads only that part, path or not.
	const std::string longer = "a/b/x/y/z";
	// The view covers "a/b/x" but no terminating null follows it, so a lookup that treated it as a
	// C string would read on into "/y/z".
	EXPECT_EQ(p.param<int>(std::string_view(longer).substr(0, 5)), 99);
	EXPECT_FALSE(p.hasParam(std::string_view(longer).substr(0, 3)));
	// Removes the parameter literally named "a/b/x", which uncovers x = 3 in sub-block b. The same
	// call further down then follows the path and removes that x, and the sub-blocks a and b stay.
	EXPECT_TRUE(p.removeParam("a/b/x"));
	EXPECT_EQ(p.param<int>("a/b/x"), 3);
	EXPECT_TRUE(p.hasParam("a/b/x"));
	EXPECT_FALSE(p.hasParam("a/b/y"));
	EXPECT_FALSE(p.hasParam("a/c/x"));
	EXPECT_FALSE(p.hasParam("/x"));
	EXPECT_TRUE(p.removeParam("a/b/x"));
	EXPECT_FALSE(p.hasParam("a/b/x"));
	EXPECT_NE(p.subProperties("a")->subProperties("b"), nullptr);
}

TEST(Properties, CopyFromCopiesFilteredParametersOnly)
{
	Properties target("target");
	target.setParam("keep", 1);
	target.setParam("color", "blue");
	target.addSubProperties("child")->setParam("x", 1);

	Properties source("source");
	source.setParam("color", "red", "white");
	source.setParamAttributes("color", {{"type", "reduced"}});
	source.setParam("alpha", 0.5);
	source.setParam("skip", true);
	source.addSubProperties("child")->setParam("x", 2);
	source.addSubProperties("child")->setParam("x", 3);
	source.setAttributes({{"label", ""}});

	// Without flags only parameters are copied, those for which the filter returns true. color is
	// replaced in its place along with its default and attributes, and alpha goes to the end. The
	// child, name and attributes of the target stay as they are.
	target.copyFrom(source, 0, [](const std::string& name) { return name != "skip"; });
	EXPECT_EQ(target.paramNames(), (std::vector<std::string>{"keep", "color", "alpha"}));
	EXPECT_EQ(target.param<std::string>("color"), "red");
	EXPECT_EQ(target.paramAttributes("color"), source.paramAttributes("color"));
	std::string def;
	EXPECT_TRUE(target.paramDefault("color", def));
	EXPECT_EQ(def, "white");
	EXPECT_EQ(target.subPropertiesAll("child").size(), 1u);
	EXPECT_EQ(target.param<int>("child/x"), 1);
	EXPECT_EQ(target.name(), "target");
	EXPECT_TRUE(target.attributes().empty());

	// The source's children replace the target's child of that name and are not merged with it:
	// the x = 1 is gone, and 2 and 3 follow in the source's order.
	target.copyFrom(source, Properties::CopySubProperties);
	ASSERT_EQ(target.subPropertiesAll("child").size(), 2u);
	EXPECT_EQ(target.subPropertiesAll("child")[0]->param<int>("x"), 2);
	EXPECT_EQ(target.subPropertiesAll("child")[1]->param<int>("x"), 3);
	EXPECT_TRUE(target.hasParam("skip"));

	// Copying from one of its own sub-blocks replaces that sub-block safely.
	Properties* own = target.subProperties("child");
	own->addSubProperties("child")->setParam("x", 4);
	// The source lies inside what is being replaced, so its contents have to be taken before the
	// old children go. The x = 2 of the old child moves up into target, and its own child with x =
	// 4 becomes the only child. Do not use own after this call.
	target.copyFrom(*own, Properties::CopySubProperties);
	ASSERT_EQ(target.subPropertiesAll("child").size(), 1u);
	EXPECT_EQ(target.param<int>("child/x"), 4);
	EXPECT_EQ(target.param<int>("x"), 2);

	target.copyFrom(target);
	EXPECT_EQ(target.param<int>("x"), 2);
}

TEST(Properties, CopiesAreDeepAndIndependent)
{
	Properties original("root");
	original.setParam("v", Eigen::Vector3d(1, 2, 3));
	original.setAttributes({{"label", "Root"}});
	Properties* child = original.addSubProperties("child");
	child->setParam("x", 1);
	child->addSubProperties("grandchild")->setParam("y", "deep");

	Properties copy(original);
	EXPECT_EQ(copy, original);
	copy.subProperties("child")->subProperties("grandchild")->setParam("y", "changed");
	EXPECT_EQ(original.param<std::string>("child/grandchild/y"), "deep");
	EXPECT_FALSE(copy == original);

	Properties assigned;
	assigned = original;
	EXPECT_EQ(assigned, original);
	EXPECT_NE(assigned.subProperties("child"), original.subProperties("child"));
	// The source belongs to the block being assigned to, so it must not be destroyed before it has
	// been copied. Unlike copyFrom(), assignment takes the name too.
	assigned = *assigned.subProperties("child");
	EXPECT_EQ(assigned.name(), "child");
	EXPECT_EQ(assigned.param<std::string>("grandchild/y"), "deep");

	Properties moved(std::move(copy));
	EXPECT_EQ(moved.param<std::string>("child/grandchild/y"), "changed");

	// Sub-blocks compare in walking order, so the order of adding names does not matter.
	Properties ab, ba;
	ab.addSubProperties("a");
	ab.addSubProperties("b");
	ba.addSubProperties("b");
	ba.addSubProperties("a");
	EXPECT_EQ(ab, ba);
	// Both texts are "1", but the kinds are Int and Text, and equality includes the kind.
	Properties typed, text;
	typed.setParam("n", 1);
	text.setParam("n", "1");
	EXPECT_FALSE(typed == text);
}

// Blocks of many parameters find them by name as blocks of a few do, through replacing, removing,
// appending and copying.
TEST(Properties, ManyParametersAreFoundByNameAsAFewAre)
{
	// Around the size from which a block indexes its names and the sizes at which the index grows.
	for (int count : {4, 17, 48, 49, 50, 64, 65, 66, 129, 100000})
	{
		SCOPED_TRACE(count);
		Properties p;
		for (int i = 0; i < count; ++i)
			p.setParam("p" + std::to_string(i), i);
		// The steps below need p0 to p3, and a last name other than p0, p1 and p2, so no count may
		// be less than 4. With 4, the last name is p3 itself.
		const std::string last = "p" + std::to_string(count - 1);
		p.setParam("p1", std::string("replaced"));
		EXPECT_EQ(p.params()[1].name, "p1");
		EXPECT_EQ(p.param<std::string>("p1"), "replaced");
		EXPECT_EQ(p.param<int>(last), count - 1);
		// A name that is part of a longer text is looked up as that part alone.
		const std::string longer = last + "0/x";
		EXPECT_EQ(p.param<int>(std::string_view(longer).substr(0, last.size())), count - 1);
		EXPECT_FALSE(p.hasParam(std::string_view(longer).substr(0, 1)));
		EXPECT_FALSE(p.hasParam("p" + std::to_string(count)));

		// Every later parameter moves one place forward, so positions remembered by name have to
		// move as well: the last one goes from count - 1 to count - 2.
		EXPECT_TRUE(p.removeParam("p0"));
		EXPECT_FALSE(p.hasParam("p0"));
		EXPECT_EQ(p.params().size(), static_cast<std::size_t>(count - 1));
		EXPECT_EQ(p.param<int>(last), count - 1);
		EXPECT_EQ(p.param<int>("p2"), 2);
		// A name that was removed and set again goes to the end, not to its old place.
		p.setParam("p0", -1);
		EXPECT_EQ(p.params().back().name, "p0");

		// Appended names are found; a repeated one is the earlier parameter until that goes.
		PropertiesDetail::Param again;
		again.name = "p2";
		again.value = PropertiesDetail::makeValue(22);
		PropertiesDetail::Param fresh;
		fresh.name = "new";
		fresh.value = PropertiesDetail::makeValue(7);
		p.appendDistinctParams({again, fresh});
		EXPECT_EQ(p.param<int>("p2"), 2);
		EXPECT_EQ(p.param<int>("new"), 7);
		EXPECT_TRUE(p.removeParam("p2"));
		EXPECT_EQ(p.param<int>("p2"), 22);

		Properties copy = p;
		// The copy needs a lookup of its own: changing it may not reach p.
		copy.setParam(last, -5);
		EXPECT_EQ(p.param<int>(last), count - 1);
		EXPECT_EQ(copy.param<int>(last), -5);
		EXPECT_TRUE(copy.setParamType(last, 3));
		EXPECT_EQ(copy.paramType(last), 3);

		Properties target;
		target.setParam("p3", std::string("mine"));
		target.setParam("own", 1);
		target.copyFrom(p);
		EXPECT_EQ(target.params()[0].name, "p3");
		EXPECT_EQ(target.param<int>("p3"), 3);
		EXPECT_EQ(target.param<int>("own"), 1);
		EXPECT_EQ(target.param<int>(last), count - 1);
		// p3 is in both blocks, so the copy adds one parameter fewer than p has, and own makes up
		// for it. With a count of 4, p holds p1, p3, p0, p2 and new, and target ends with 6.
		EXPECT_EQ(target.params().size(), p.params().size() + (p.hasParam("own") ? 0 : 1));

		Properties moved = std::move(copy);
		EXPECT_EQ(moved.param<int>(last), -5);
		// The names have to be forgotten together with the parameters, or the lookup would still
		// find last; setting it again then starts from an empty block.
		moved.clearParamsOnly();
		EXPECT_FALSE(moved.hasParam(last));
		moved.setParam(last, 1);
		EXPECT_EQ(moved.param<int>(last), 1);
	}
}

// Appending a parameter of a new name takes it; one of a name the block has is refused and
// changes nothing, in small and in large blocks.
TEST(Properties, AppendingANewParameterRefusesANameTheBlockHas)
{
	for (int count : {2, 40, 48, 49, 64, 200})
	{
		SCOPED_TRACE(count);
		Properties p;
		for (int i = 0; i < count; ++i)
			p.setParam("p" + std::to_string(i), i);
		PropertiesDetail::Param fresh;
		fresh.name = "fresh";
		fresh.value = PropertiesDetail::makeValue(7);
		EXPECT_TRUE(p.appendNewParam(std::move(fresh)));
		EXPECT_EQ(p.params().back().name, "fresh");
		EXPECT_EQ(p.param<int>("fresh"), 7);

		PropertiesDetail::Param again;
		again.name = "p1";
		again.value = PropertiesDetail::makeValue(-1);
		// std::move() only permits moving. A refusal takes nothing, so the caller still has the
		// name and the value, as the next two checks show.
		EXPECT_FALSE(p.appendNewParam(std::move(again)));
		EXPECT_EQ(again.name, "p1");
		EXPECT_EQ(again.value.text, "-1");
		EXPECT_EQ(p.params().size(), static_cast<std::size_t>(count + 1));
		EXPECT_EQ(p.param<int>("p1"), 1);
	}
}
