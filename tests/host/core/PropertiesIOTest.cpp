/*
 * Checks that Properties blocks turn into JSON and back without loss, and that unusable input is
 * refused with a null block or an empty string and a logged error. Most tests build a block or a
 * JSON text, pass it through PropertiesIO and compare values, kinds and order; a few go through
 * files in the temporary directory. Log sinks count the messages, because one problem must give
 * one message even when it occurs thousands of times. Very large and very deep inputs are included
 * so that handling of size and nesting is tested along with correctness.
 */
#include "host/core/PropertiesIO.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Talvenor;

namespace {

// A block the writer refuses comes out as an empty string, which the reader refuses in turn, so
// either failure reaches the caller as null and has to be asserted before use.
std::unique_ptr<Properties> roundTrip(const Properties& p)
{
	return PropertiesIO::loadFromString(PropertiesIO::toJSONString(p));
}

// Compares bits because == takes 0.0 and -0.0 as equal. Two NaNs count as the same whatever their
// bits, since text need not carry a NaN's payload.
bool sameDouble(double a, double b)
{
	return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// The process id keeps test programs running at the same time from sharing a file. Within one
// process the same name gives the same path, so a test can ask for it again.
std::string tempPath(const std::string& name)
{
	return (std::filesystem::temp_directory_path() / ("talvenor_propertiesio_" + std::to_string(::getpid()) + "_" + name)).string();
}

// A display-options-like block: repeated sheets holding repeated rules.
Properties styleBlock()
{
	Properties root;
	for (int s = 0; s < 3; ++s)
	{
		Properties* sheet = root.addSubProperties("StyleSheets");
		sheet->setParam("enabled", s != 1);
		sheet->setParam("name", "Sheet " + std::to_string(s));
		// Sheet 0 gets one rule, sheet 1 two and sheet 2 three, so rules that ended up under the
		// wrong sheet would show in the counts.
		for (int r = 0; r <= s; ++r)
		{
			Properties* rule = sheet->addSubProperties("styleRules");
			rule->setParam("selector", "Meshes#rule" + std::to_string(r));
			Properties* decl = rule->addSubProperties("Declarations");
			// The outer blanks belong to the text, and the digits must not turn it into a list of
			// numbers.
			decl->setParam("color", " 1 0 0 1 ");
			decl->setParam("alpha", 0.1 * (r + 1));
		}
	}
	root.setParam("meshRenderMode", 2);
	root.setParam("meshAlpha", 1.0);
	root.setParam("version", "1.0");
	return root;
}

}

TEST(PropertiesIO, WritesNaturalJson)
{
	Properties p;
	p.setParam("name", "femur");
	p.setParam("visible", true);
	p.setParam("count", 3);
	p.setParam("alpha", 0.5);
	p.setParam("one", 1.0);
	p.setParam("point", Eigen::Vector3d(1, 2.5, -0.0));
	// Identity() is an Eigen expression; eval() makes it a plain matrix before its type is
	// deduced.
	p.setParam("matrix", Eigen::Matrix3d::Identity().eval());
	p.setParam("keys", std::vector<std::string>{"a", "b"});
	p.setParam("points", std::vector<Eigen::Vector3d>{{1, 2, 3}});
	p.addSubProperties("rep")->setParam("i", 0);
	p.addSubProperties("rep")->setParam("i", 1);
	p.addSubProperties("one_block");
	// An indent of -1 puts everything on one line. Whole doubles keep their ".0" so that they
	// differ from integers such as count. A name used by one sub-block gives an object and a name
	// used by two gives an array in the order added; one_block comes before rep although it was
	// added last.
	EXPECT_EQ(PropertiesIO::toJSONString(p, -1),
		R"({"name":"femur","visible":true,"count":3,"alpha":0.5,"one":1.0,"point":[1.0,2.5,-0.0],)"
		R"("matrix":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0],"keys":["a","b"],"points":[[1.0,2.0,3.0]],)"
		R"("one_block":{},"rep":[{"i":0},{"i":1}]})");
}

TEST(PropertiesIO, InvalidUtf8IsReplacedWithAWarning)
{
	Properties p;
	// The byte 0xFF cannot occur in UTF-8, so this text has no valid JSON form as it stands.
	p.setParam("bytes", "a\xff");
	Log::CaptureSink sink;
	auto loaded = PropertiesIO::loadFromString(PropertiesIO::toJSONString(p));
	ASSERT_NE(loaded, nullptr);
	// The three bytes are U+FFFD, the replacement character, standing in for the one bad byte; the
	// valid "a" before it is kept.
	EXPECT_EQ(loaded->param<std::string>("bytes"), "a\xef\xbf\xbd");
	EXPECT_EQ(sink.count(3), 1);
}

TEST(PropertiesIO, RepeatedSubBlocksKeepOrderAndTypes)
{
	const Properties original = styleBlock();
	auto loaded = roundTrip(original);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, original);
	const auto sheets = loaded->subPropertiesAll("StyleSheets");
	ASSERT_EQ(sheets.size(), 3u);
	for (int s = 0; s < 3; ++s)
	{
		EXPECT_EQ(sheets[s]->param<std::string>("name"), "Sheet " + std::to_string(s));
		EXPECT_EQ(sheets[s]->param<bool>("enabled"), s != 1);
		ASSERT_EQ(sheets[s]->subPropertiesAll("styleRules").size(), static_cast<std::size_t>(s + 1));
		// Sheet s holds rules 0 to s, so its last rule carries the number s.
		EXPECT_EQ(sheets[s]->subPropertiesAll("styleRules").back()->param<std::string>("selector"), "Meshes#rule" + std::to_string(s));
	}
	EXPECT_EQ(loaded->paramNames(), (std::vector<std::string>{"meshRenderMode", "meshAlpha", "version"}));
}

TEST(PropertiesIO, EveryTypeReadsBackAsWritten)
{
	Properties p;
	// Looks like a number but is text; the quotes in the JSON must be enough to keep its kind.
	p.setParam("text", std::string("1.5"));
	p.setParam("bool", false);
	p.setParam("int", -42);
	p.setParam("long", std::numeric_limits<long>::min());
	// Where long has 64 bits this is 2^64 - 1, too large for long and not exact as a double, so it
	// has to be read as an unsigned integer.
	p.setParam("ulong", std::numeric_limits<unsigned long>::max());
	p.setParam("float", 0.1f);
	p.setParam("vec2", Eigen::Vector2d(0.1, 0.2));
	p.setParam("vec3", Eigen::Vector3d(0.1, 0.2, 0.3));
	p.setParam("vec4", Eigen::Vector4d(1, 2, 3, 4));
	p.setParam("vec4f", Eigen::Vector4f(0.1f, 0.2f, 0.3f, 1.0f));
	// All sixteen entries differ: (0,1) holds 0.1 and (1,0) holds 0.4, so a matrix read back
	// transposed would not compare equal.
	Eigen::Matrix4d m4;
	for (int i = 0; i < 16; ++i)
		m4(i / 4, i % 4) = i * 0.1;
	p.setParam("mat4", m4);
	p.setParam("mat3", Eigen::Matrix3d(m4.topLeftCorner<3, 3>()));
	// An empty text and one with a comma inside are the cases a list joined by commas would
	// confuse.
	p.setParam("texts", std::vector<std::string>{"", "a,b"});
	p.setParam("ints", std::vector<int>{1, 2, 3});
	// Three numbers look the same in JSON as a Vector3d, yet they must also be readable as a plain
	// vector of doubles.
	p.setParam("doubles3", std::vector<double>{0.5, 0.5, 0.5});
	p.setParam("doubles5", std::vector<double>{1, 2, 3, 4, 5});
	p.setParam("integralDoubles", std::vector<double>{1, 2});
	p.setParam("vec4s", std::vector<Eigen::Vector4d>{{1, 0, 0, 1}, {0, 1, 0, 0.5}});
	p.setParam("nanVector", Eigen::Vector3d(std::nan(""), 1, std::numeric_limits<double>::infinity()));

	auto loaded = roundTrip(p);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->param<std::string>("text"), "1.5");
	EXPECT_EQ(loaded->findParam("text")->value.kind, PropertiesDetail::ValueKind::Text);
	EXPECT_EQ(loaded->param<bool>("bool"), false);
	EXPECT_EQ(loaded->param<int>("int"), -42);
	EXPECT_EQ(loaded->param<long>("long"), std::numeric_limits<long>::min());
	EXPECT_EQ(loaded->param<unsigned long>("ulong"), std::numeric_limits<unsigned long>::max());
	EXPECT_EQ(loaded->param<float>("float"), 0.1f);
	EXPECT_EQ(loaded->param<Eigen::Vector2d>("vec2"), Eigen::Vector2d(0.1, 0.2));
	EXPECT_EQ(loaded->param<Eigen::Vector3d>("vec3"), Eigen::Vector3d(0.1, 0.2, 0.3));
	EXPECT_EQ(loaded->param<Eigen::Vector4d>("vec4"), Eigen::Vector4d(1, 2, 3, 4));
	EXPECT_EQ(loaded->param<Eigen::Vector4f>("vec4f"), Eigen::Vector4f(0.1f, 0.2f, 0.3f, 1.0f));
	EXPECT_EQ(loaded->param<Eigen::Matrix4d>("mat4"), m4);
	EXPECT_EQ(loaded->param<Eigen::Matrix3d>("mat3"), Eigen::Matrix3d(m4.topLeftCorner<3, 3>()));
	EXPECT_EQ(loaded->param<std::vector<std::string>>("texts"), (std::vector<std::string>{"", "a,b"}));
	EXPECT_EQ(loaded->param<std::vector<int>>("ints"), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(loaded->param<std::vector<double>>("doubles3"), (std::vector<double>{0.5, 0.5, 0.5}));
	EXPECT_EQ(loaded->param<std::vector<double>>("doubles5"), (std::vector<double>{1, 2, 3, 4, 5}));
	EXPECT_EQ(loaded->param<std::vector<double>>("integralDoubles"), (std::vector<double>{1, 2}));
	EXPECT_EQ(loaded->param<std::vector<Eigen::Vector4d>>("vec4s"), p.param<std::vector<Eigen::Vector4d>>("vec4s"));
	// JSON has no number for NaN or infinity, so this vector tests how they are carried. The
	// elements are checked one by one because a NaN never equals itself, which would make a
	// whole-vector comparison fail.
	const auto nanVector = loaded->param<Eigen::Vector3d>("nanVector");
	ASSERT_TRUE(nanVector.has_value());
	EXPECT_TRUE(std::isnan((*nanVector)[0]));
	EXPECT_EQ((*nanVector)[2], std::numeric_limits<double>::infinity());
}

TEST(PropertiesIO, DoublesAndIntegersSurviveExactly)
{
	// The extremes of double, both infinities, NaN and negative zero are included; the position in
	// this list becomes the parameter's name, so d3 is 1.0.
	const std::vector<double> doubles{0.1, 1e-300, -0.0, 1.0, 2.0 / 3.0, 1e300, 9007199254740993.0, std::numeric_limits<double>::denorm_min(),
		std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")};
	Properties p;
	for (std::size_t i = 0; i < doubles.size(); ++i)
		p.setParam("d" + std::to_string(i), doubles[i]);
	// This is 2^53 + 1, the first positive integer a double cannot hold; an integer passed through
	// a double would come back as 9007199254740992.
	p.setParam("bigInt", 9007199254740993L);
	p.setParam("intMax", std::numeric_limits<int>::max());
	p.setParam("overInt", 2147483648L);
	auto loaded = roundTrip(p);
	ASSERT_NE(loaded, nullptr);
	for (std::size_t i = 0; i < doubles.size(); ++i)
	{
		// A value that is not in the list, so an output left unwritten cannot pass for a correct
		// one.
		double d = 12345.0;
		ASSERT_TRUE(loaded->param("d" + std::to_string(i), d)) << i;
		EXPECT_TRUE(sameDouble(d, doubles[i])) << i << ": " << d;
	}
	// 1.0 must not come back as the integer 1, although the two are numerically equal.
	EXPECT_EQ(loaded->findParam("d3")->value.kind, PropertiesDetail::ValueKind::Double);
	EXPECT_EQ(loaded->param<long>("bigInt"), 9007199254740993L);
	EXPECT_EQ(loaded->param<int>("intMax"), std::numeric_limits<int>::max());
	EXPECT_EQ(loaded->param<long>("overInt"), 2147483648L);
	// 2147483648 is one above the largest 32-bit int, so the read yields no value instead of a
	// wrapped one.
	EXPECT_EQ(loaded->param<int>("overInt"), std::nullopt);
}

TEST(PropertiesIO, ReadsForeignJson)
{
	auto p = PropertiesIO::loadFromString(R"({
		"gone": null,
		"mixed": [1, "a"],
		"ragged": [[1, 2], [3]],
		"objects": [{"x": 1}, {"x": 2}],
		"single": [{"y": 1}],
		"empty": [],
		"flags": [true, false]
	})");
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(p->hasParam("gone"));
	// Lists that fit none of the typed forms are kept as compact JSON text, without the blanks of
	// the input, so their content is not lost.
	EXPECT_EQ(p->param<std::string>("mixed"), R"([1,"a"])");
	EXPECT_EQ(p->param<std::string>("ragged"), "[[1,2],[3]]");
	EXPECT_EQ(p->param<std::string>("flags"), "[true,false]");
	ASSERT_EQ(p->subPropertiesAll("objects").size(), 2u);
	EXPECT_EQ(p->subPropertiesAll("objects")[1]->param<int>("x"), 2);
	// A list with one object becomes a single sub-block, so the path needs no index.
	EXPECT_EQ(p->param<int>("single/y"), 1);
	// An empty list says nothing about its element type and so reads as either kind of list.
	EXPECT_EQ(p->param<std::vector<double>>("empty"), std::vector<double>{});
	EXPECT_EQ(p->param<std::vector<std::string>>("empty"), std::vector<std::string>{});
}

// Null members, as many as a file holds, in every block of it, are skipped with one warning
// that names the first few and counts them.
TEST(PropertiesIO, NullMembersAreSkippedWithOneWarning)
{
	std::string text = "{\"kept\": 1, \"inner\": {\"n\": null}";
	for (int i = 0; i < 20000; ++i)
		text += ", \"n" + std::to_string(i) + "\": null";
	Log::CaptureSink sink;
	const auto p = PropertiesIO::loadFromString(text + "}");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->params().size(), 1u);
	ASSERT_EQ(sink.count(), 1);
	// The nulls are met in file order, so the one inside inner comes first. Of the 20000 that
	// follow, four are named and 20000 - 4 = 19996 only counted.
	EXPECT_EQ(sink.entries()[0].message, "Skipping the null member 'n'; the same for 20000 more: 'n0', 'n1', 'n2', 'n3' and 19996 others");
}

// A member's list of strings is read as the text list it is, whatever its texts hold, and a list
// whose strings are followed by other values is read as those values, as a list of any values is.
TEST(PropertiesIO, ListsOfStringsReadAsTextListsAndMixedListsAsTheirValues)
{
	struct Case
	{
		std::string json;
		std::optional<std::vector<std::string>> texts;  // the text list, when it is one
		std::string text;  // the parameter's text otherwise
	};
	// The first five rows stay text lists, even with empty texts, commas, backslashes or words
	// that could stand for numbers. In the others a single number, null, list or object turns the
	// whole list into compact JSON text.
	const std::vector<Case> cases = {
		{R"([""])", std::vector<std::string>{""}, ""},
		{R"(["a", ""])", std::vector<std::string>{"a", ""}, ""},
		{R"(["", "", "b"])", std::vector<std::string>{"", "", "b"}, ""},
		{R"(["a,b", "c\\d", "\\", ","])", std::vector<std::string>{"a,b", "c\\d", "\\", ","}, ""},
		{R"(["nan", "inf"])", std::vector<std::string>{"nan", "inf"}, ""},
		{R"(["a", 1])", std::nullopt, R"(["a",1])"},
		{R"(["a,b", "", null])", std::nullopt, R"(["a,b","",null])"},
		{R"(["x", ["y"]])", std::nullopt, R"(["x",["y"]])"},
		{R"([["y", "z"], "x"])", std::nullopt, R"([["y","z"],"x"])"},
		{R"(["a", {"k": 1}])", std::nullopt, R"(["a",{"k":1}])"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.json);
		// The member after the list shows that the reader leaves the list at the right place and
		// goes on with the object.
		const auto block = PropertiesIO::loadFromString(R"({"list": )" + c.json + R"(, "after": "x"})");
		ASSERT_NE(block, nullptr);
		EXPECT_EQ(block->param<std::string>("after"), "x");
		const PropertiesDetail::Param* read = block->findParam("list");
		ASSERT_NE(read, nullptr);
		if (c.texts)
		{
			EXPECT_EQ(read->value.kind, PropertiesDetail::ValueKind::TextList);
			// Both sides are optional, so a list that cannot be read as texts fails here instead
			// of being dereferenced.
			EXPECT_EQ(block->param<std::vector<std::string>>("list"), c.texts);
		}
		else
			EXPECT_EQ(read->value.text, c.text);
	}
	// A list in a list of objects, and a name given twice: the last list counts.
	const auto nested = PropertiesIO::loadFromString(R"({"blocks": [{"names": ["p", "q"]}], "names": ["r"], "names": ["s", "t"]})");
	ASSERT_NE(nested, nullptr);
	EXPECT_EQ(nested->param<std::vector<std::string>>("blocks/names"), (std::vector<std::string>{"p", "q"}));
	EXPECT_EQ(nested->param<std::vector<std::string>>("names"), (std::vector<std::string>{"s", "t"}));
}

TEST(PropertiesIO, InvalidInputGivesNullAndAnError)
{
	// Some of these are valid JSON but not an object, which the root has to be: the array, the
	// string and the number. The last one puts the bytes of a UTF-16 byte order mark before an
	// otherwise good object.
	for (const std::string text : {"", "{", "garbage", "[1, 2]", "\"text\"", "42", "{\"a\": }", "{\"a\": 1} trailing", "\xff\xfe{}"})
	{
		Log::CaptureSink sink;
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr) << text;
		ASSERT_EQ(sink.count(4), 1) << text;
		EXPECT_EQ(sink.entries().back().category, "Core.PropertiesIO");
	}
	Log::CaptureSink sink;
	// The same text reads with the default second argument in the last check, so it is the 1 that
	// causes this refusal.
	EXPECT_EQ(PropertiesIO::loadFromString("{}", 1), nullptr);
	EXPECT_EQ(sink.count(4), 1);
	EXPECT_EQ(PropertiesIO::loadFromJSON(tempPath("does_not_exist.json")), nullptr);
	// The sink is still the one from the check above, so this is a running total: one error for
	// each refusal.
	EXPECT_EQ(sink.count(4), 2);
	EXPECT_NE(PropertiesIO::loadFromString("{}"), nullptr);
}

TEST(PropertiesIO, DeepNestingIsRefusedBeforeAnythingRecurses)
{
	// Repeats open and close the same number of times around inner, so the result is always an
	// object with the single member "deep" and balanced brackets.
	const auto nested = [](const std::string& open, const std::string& inner, const std::string& close, int levels) {
		std::string text = "{\"deep\":";
		for (int i = 0; i < levels; ++i)
			text += open;
		text += inner;
		for (int i = 0; i < levels; ++i)
			text += close;
		return text + "}";
	};
	// Arrays count like objects: a member nested 100 000 arrays deep once overflowed the stack
	// when its text form was made.
	const std::vector<std::pair<std::string, std::string>> refused = {
		{"arrays", nested("[", "1", "]", 100000)},
		{"objects", nested("{\"a\":", "{}", "}", 100000)},
		{"arrays and objects", nested("[{\"a\":", "[]", "}]", 50000)},
		{"just too deep", nested("[", "", "]", 515)},
	};
	for (const auto& [label, text] : refused)
	{
		SCOPED_TRACE(label);
		Log::CaptureSink sink;
		EXPECT_EQ(PropertiesIO::loadFromString(text), nullptr);
		EXPECT_EQ(sink.count(4), 1);
	}

	// The deepest nesting that still reads: the root object and 514 arrays.
	Log::CaptureSink sink;
	const std::string deepest = nested("[", "", "]", 514);
	const auto block = PropertiesIO::loadFromString(deepest);
	ASSERT_NE(block, nullptr);
	// The prefix {"deep": is 8 characters long, and 514 arrays take 514 opening and 514 closing
	// brackets, so the substring is the member's value alone, without the root's closing brace.
	EXPECT_EQ(block->param<std::string>("deep"), deepest.substr(8, 2 * 514));
	EXPECT_EQ(sink.count(4), 0);
}

// A JSON object has one place for each name, so writing both would lose one of them on reading.
// The refusal covers the whole block.
TEST(PropertiesIO, NameSharedByParameterAndSubBlockIsRefused)
{
	Properties p;
	p.setParam("contribute", true);
	p.addSubProperties("contribute");
	Log::CaptureSink sink;
	EXPECT_EQ(PropertiesIO::toJSONString(p), "");
	EXPECT_FALSE(PropertiesIO::saveToJSON(p, tempPath("clash.json")));
	EXPECT_EQ(sink.count(4), 2);
	// The refusal has to come before the file is opened; otherwise an empty file would be left
	// behind or an existing one lost.
	EXPECT_FALSE(std::filesystem::exists(tempPath("clash.json")));
}

TEST(PropertiesIO, FileRoundTrip)
{
	const std::string path = tempPath("file.json");
	const Properties original = styleBlock();
	// With an empty root name the block's members stand at the top of the file; with a name, as
	// further down, they are wrapped in one sub-block of that name.
	ASSERT_TRUE(PropertiesIO::saveToJSON(original, path, 2, ""));
	auto loaded = PropertiesIO::loadFromJSON(path);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(*loaded, original);

	ASSERT_TRUE(PropertiesIO::saveToJSON(original, path, 2, "DataComponents"));
	loaded = PropertiesIO::loadFromJSON(path);
	ASSERT_NE(loaded, nullptr);
	ASSERT_NE(loaded->subProperties("DataComponents"), nullptr);
	Properties inner = *loaded->subProperties("DataComponents");
	// The sub-block carries the name it was stored under, while the original has none, and the
	// name counts in the comparison. It is cleared on a copy, so the loaded block stays as read.
	inner.setName("");
	EXPECT_EQ(inner, original);
	std::filesystem::remove(path);

	Log::CaptureSink sink;
	// The parent folder was never created, and saving reports that as an error instead of creating
	// it.
	EXPECT_FALSE(PropertiesIO::saveToJSON(original, tempPath("missing_dir") + "/x.json"));
	EXPECT_EQ(sink.count(4), 1);
}

// A hundred thousand members at the top and in a sub-block read back whole, in their order; a
// member given twice keeps its first place and its last value, whether the object is small or
// large.
TEST(PropertiesIO, ManyMembersReadInOrderAndRepeatedNamesKeepTheLastValue)
{
	constexpr int count = 100000;
	std::string text = "{";
	for (int i = 0; i < count; ++i)
		text += "\"extra" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
	text += "\"Attributes\": {";
	for (int i = 0; i < count; ++i)
		text += "\"attribute" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\", ";
	// Both loops leave a comma after each member, so the sub-block and this final member are what
	// make the text valid JSON.
	text += "\"last\": true}}";
	const auto block = PropertiesIO::loadFromString(text);
	ASSERT_NE(block, nullptr);
	ASSERT_EQ(block->params().size(), static_cast<std::size_t>(count));
	const Properties* attributes = block->subProperties("Attributes");
	ASSERT_NE(attributes, nullptr);
	// One more than count because of "last".
	ASSERT_EQ(attributes->params().size(), static_cast<std::size_t>(count + 1));
	for (int i = 0; i < count; ++i)
	{
		ASSERT_EQ(block->params()[static_cast<std::size_t>(i)].name, "extra" + std::to_string(i));
		ASSERT_EQ(block->params()[static_cast<std::size_t>(i)].value.text, std::to_string(i));
		ASSERT_EQ(attributes->params()[static_cast<std::size_t>(i)].name, "attribute" + std::to_string(i));
	}
	EXPECT_EQ(block->param<int>("extra99999"), 99999);
	EXPECT_EQ(block->param<std::string>("Attributes/attribute4711"), "v4711");
	EXPECT_EQ(block->param<bool>("Attributes/last"), true);

	// The same repeats run once among few members and once among 100000, so that any different
	// handling of large objects must give the same result.
	for (int filler : {1, 100000})
	{
		SCOPED_TRACE(filler);
		std::string repeated = "{\"a\": 1, \"s\": {\"x\": 1}, ";
		for (int i = 0; i < filler; ++i)
			repeated += "\"f" + std::to_string(i) + "\": 0, ";
		// Each repeat tests something different: s is replaced by another object, a changes from
		// number to text, and n ends as null.
		repeated += "\"s\": {\"y\": 2}, \"a\": \"again\", \"n\": 5, \"n\": null}";
		const auto read = PropertiesIO::loadFromString(repeated);
		ASSERT_NE(read, nullptr);
		const std::vector<std::string> names = read->paramNames();
		// The parameters left are a and the fillers; s is a sub-block and n is gone, hence filler
		// + 1.
		ASSERT_EQ(names.size(), static_cast<std::size_t>(filler + 1));
		EXPECT_EQ(names.front(), "a");
		EXPECT_EQ(read->param<std::string>("a"), "again");
		// The later object replaced the earlier one; the null given last leaves nothing.
		ASSERT_EQ(read->subPropertiesAll("s").size(), 1u);
		// The two objects are not merged: x from the first is gone and only y from the second
		// remains.
		EXPECT_FALSE(read->hasParam("s/x"));
		EXPECT_EQ(read->param<int>("s/y"), 2);
		EXPECT_FALSE(read->hasParam("n"));
	}
}

// Blocks of many parameters are written whole and read back equal; a name repeated among the
// parameters is written once, in its first place, with the later value; a parameter sharing its
// name with a sub-block is refused however many parameters there are.
TEST(PropertiesIO, ManyParametersWriteAndReadBack)
{
	for (int count : {3, 100000})
	{
		SCOPED_TRACE(count);
		Properties block;
		for (int i = 0; i < count; ++i)
			block.setParam("key" + std::to_string(i), i);
		block.addSubProperties("sub")->setParam("x", 1);
		// Two blocks share this name and one is called sub, so both the array form and the object
		// form are written after the parameters.
		block.addSubProperties("list")->setParam("y", 1);
		block.addSubProperties("list")->setParam("y", 2);
		const auto read = roundTrip(block);
		ASSERT_NE(read, nullptr);
		EXPECT_EQ(*read, block);

		Properties repeated = block;
		PropertiesDetail::Param again;
		again.name = "key0";
		again.value = PropertiesDetail::makeValue(-7);
		// The block already holds key0 with the value 0, so the name now comes with two values;
		// reading back must give -7 in position 0 and no extra parameter.
		repeated.appendDistinctParams({again});
		const auto once = roundTrip(repeated);
		ASSERT_NE(once, nullptr);
		ASSERT_EQ(once->params().size(), static_cast<std::size_t>(count));
		EXPECT_EQ(once->params()[0].name, "key0");
		EXPECT_EQ(once->param<int>("key0"), -7);

		Properties clash = block;
		// The clash is with the last parameter, key2 or key99999, so a check that looked only at
		// the first few names would miss it.
		clash.addSubProperties("key" + std::to_string(count - 1));
		Log::CaptureSink sink;
		EXPECT_EQ(PropertiesIO::toJSONString(clash), "");
		EXPECT_EQ(sink.count(4), 1);
	}
}
