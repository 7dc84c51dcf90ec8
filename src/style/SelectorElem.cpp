/*
 * Turns the text of one selector alternative into a SelectorElem, writes it back in canonical form
 * and tests it against an item. parse runs the text through one regular expression whose eight
 * groups become the fields, and str writes the fields in the same order, so the grammar, the group
 * numbers and str have to change together. match stops at the first condition that fails and hands
 * attribute tests to matchAttribute, which compares texts by meaning before it compares them byte
 * for byte. The compiled expression is the state that calls share; it is built at the first use
 * and then just read.
 */
#include "style/SelectorElem.h"

#include "host/core/Log.h"
#include "style/StyleText.h"

#include <boost/regex.hpp>

#include <charconv>
#include <cctype>
#include <exception>
#include <locale>
#include <sstream>
#include <system_error>

namespace Talvenor::AnatomyPlugin {

namespace {

// The grammar of one alternative, put together from its parts and compiled once per process.
// Word characters are ASCII only: the expression is bound to the classic locale.
const boost::regex& elementPattern()
{
	static const boost::regex pattern = [] {
		const std::string type = R"((\*|[\w]+))";
		const std::string identifier = R"(([.\w]+))";
		const std::string name = R"(([\w]+))";
		// Inside the brackets " -." is a range from the blank to the full stop, so a value may
		// also hold quotes, commas, "+" and "-"; "/" and ":" lie outside it.
		const std::string value = R"(([ -.\w]*))";
		// A name needs at least one character after ":" or ":!", so "::a" and ":!" fail the whole
		// text.
		const std::string pseudoClasses = R"(((?::!?[-\w]+)+)?)";
		// parse reads the groups by number: 1 type, 2 identifier, 3 key, 4 and 5 the attribute
		// test, 6 and 7 the item attribute test, 8 the pseudo-classes. A new capturing group in
		// front of any of these shifts the numbers.
		const std::string text = "^" + type                                       //
			+ "(?:#" + identifier + ")?"                                          //
			+ "(?:/" + identifier + ")?"                                          //
			+ R"((?:\[)" + name + R"(=")" + value + R"("\])?)"                    //
			+ R"((?:\[\[)" + name + R"(=")" + value + R"("\]\])?)"                //
			+ pseudoClasses + "$";
		boost::regex compiled;
		// The locale has to be set before assign, because imbue discards an expression that is
		// already compiled.
		compiled.imbue(std::locale::classic());
		compiled.assign(text, boost::regex::perl);
		return compiled;
	}();
	return pattern;
}

// The identifier or key `actual` equals `required` or continues it after a full stop.
bool matchesDotted(const std::string& actual, const std::string& required)
{
	if (actual.size() == required.size())
		return actual == required;
	// With required "A.B", the text "A.B.C" has its full stop at index 3 and passes, while "A.BC"
	// has "C" there and fails. The size test comes first so that the index stays inside the text.
	return actual.size() > required.size() && actual[required.size()] == '.' && actual.compare(0, required.size(), required) == 0;
}

std::optional<bool> toBool(std::string_view text)
{
	std::string lower(StyleText::trimmed(text));
	for (char& c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	// Case and outer blanks are gone by now, so " TRUE " and "1" read as the same value.
	if (lower == "true" || lower == "1")
		return true;
	if (lower == "false" || lower == "0")
		return false;
	return std::nullopt;
}

std::optional<int> toInt(std::string_view text)
{
	text = StyleText::trimmed(text);
	// from_chars takes an optional "-" but no "+", blanks or base prefixes, and reports overflow.
	int value = 0;
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (ec != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

std::optional<double> toDouble(std::string_view text)
{
	return StyleText::leadingNumber(StyleText::trimmed(text));
}

std::optional<std::string> matchedGroup(const boost::smatch& match, int index)
{
	// A group that took no part in the match gives nothing rather than an empty string, so the
	// field sets no condition.
	if (!match[index].matched)
		return std::nullopt;
	return match[index].str();
}

}

SelectorElem::SelectorElem(std::optional<ContentType> type, std::optional<std::string> identifier, std::optional<std::string> key,
	std::optional<AttributeTest> attribute, std::optional<AttributeTest> dataAttribute, std::set<std::string> pseudoClasses)
	: type(std::move(type))
	, identifier(std::move(identifier))
	, key(std::move(key))
	, attribute(std::move(attribute))
	, dataAttribute(std::move(dataAttribute))
	, pseudoClasses(std::move(pseudoClasses))
{
}

std::optional<SelectorElem> SelectorElem::parse(const std::string& text)
{
	boost::smatch match;
	bool matched = false;
	try
	{
		// Boost may throw instead of answering when a match becomes too costly; such a text is
		// then treated like one outside the grammar.
		matched = boost::regex_match(text, match, elementPattern());
	}
	catch (const std::exception&)
	{
		matched = false;
	}
	if (!matched)
	{
		Log::repeated(Log::Note, "", "could not be parsed", "Selector \"" + text + "\" could not be parsed.", "\"" + text + "\"");
		return std::nullopt;
	}

	std::optional<ContentType> contentType;
	const std::string typeToken = match[1].str();
	if (typeToken != "*")
	{
		contentType = fromString(typeToken);
		if (!contentType)
			return std::nullopt;
	}

	// The test depends on whether the name group took part, not on the value, so [name=""] keeps
	// its empty expected value.
	std::optional<AttributeTest> structureTest;
	if (match[4].matched)
		structureTest = AttributeTest(match[4].str(), match[5].str());
	std::optional<AttributeTest> itemTest;
	if (match[6].matched)
		itemTest = AttributeTest(match[6].str(), match[7].str());

	std::set<std::string> states;
	if (match[8].matched)
	{
		// The group starts with ":" and the grammar allows no empty name after any ":".
		const std::string list = match[8].str();
		// For ":a:!b" the first pass takes "a" from index 1 and moves start to 3; the second finds
		// no further colon, takes "!b" and sets start to 6, past the size 5, which ends the loop.
		// Repeated names merge in the set.
		std::size_t start = 1;
		while (start <= list.size())
		{
			const std::size_t colon = list.find(':', start);
			const std::size_t end = colon == std::string::npos ? list.size() : colon;
			states.insert(list.substr(start, end - start));
			start = end + 1;
		}
	}

	return SelectorElem(contentType, matchedGroup(match, 2), matchedGroup(match, 3), std::move(structureTest), std::move(itemTest),
		std::move(states));
}

std::string SelectorElem::str() const
{
	std::string text;
	if (type)
	{
		// The text streamed here has to be one that fromString accepts, otherwise parse refuses
		// the canonical text.
		std::ostringstream os;
		os << *type;
		text = os.str();
	}
	else
		text = "*";
	if (identifier && !identifier->empty())
		text += "#" + *identifier;
	if (key && !key->empty())
		text += "/" + *key;
	if (attribute && !attribute->first.empty())
		text += "[" + attribute->first + "=\"" + attribute->second + "\"]";
	if (dataAttribute && !dataAttribute->first.empty())
		text += "[[" + dataAttribute->first + "=\"" + dataAttribute->second + "\"]]";
	// The set is sorted and "!" sorts before letters, so ":focus:!active" comes out as
	// ":!active:focus". Texts that differ just in the order of their pseudo-classes thus share one
	// canonical form.
	for (const std::string& state : pseudoClasses)
		if (!state.empty())
			text += ":" + state;
	return text;
}

bool SelectorElem::match(const std::string& structureIdentifier, const Properties& attributes, std::optional<ContentType> itemType,
	const std::string& itemKey, const Properties& dataAttributes, const std::set<std::string>& states) const
{
	if (identifier && !matchesDotted(structureIdentifier, *identifier))
		return false;
	// An item without a type fails any type condition; "*" leaves the field absent and lets it
	// pass.
	if (type && (!itemType || *itemType != *type))
		return false;
	if (key && !matchesDotted(itemKey, *key))
		return false;
	if (attribute && !matchAttribute(attributes, attribute->first, attribute->second))
		return false;
	if (dataAttribute && !matchAttribute(dataAttributes, dataAttribute->first, dataAttribute->second))
		return false;
	for (const std::string& state : pseudoClasses)
	{
		if (states.count(state))
			continue;
		// The empty test guards front(). A plain word that was not given fails here, and a negated
		// one fails when its word without the "!" was given.
		if (state.empty() || state.front() != '!' || states.count(state.substr(1)))
			return false;
	}
	return true;
}

bool SelectorElem::matchAttribute(const Properties& block, const std::string& name, const std::string& expected)
{
	const PropertiesDetail::Param* found = nullptr;
	// When the block holds several parameters of this name, the first one decides.
	for (const auto& param : block.params())
		if (param.name == name)
		{
			found = &param;
			break;
		}
	if (!found)
		return false;
	const std::string& actual = found->value.text;

	// A reading can accept but not reject: if it is unavailable or the values differ, the next one
	// is tried. "1" against "true" is settled here, "07" against "7" as integers, and "1" against
	// "1.0" is left to the doubles.
	const auto actualBool = toBool(actual);
	const auto expectedBool = toBool(expected);
	if (actualBool && expectedBool && *actualBool == *expectedBool)
		return true;
	const auto actualInt = toInt(actual);
	const auto expectedInt = toInt(expected);
	if (actualInt && expectedInt && *actualInt == *expectedInt)
		return true;
	const auto actualDouble = toDouble(actual);
	const auto expectedDouble = toDouble(expected);
	if (actualDouble && expectedDouble && *actualDouble == *expectedDouble)
		return true;
	// The last resort counts case and blanks, so "Red" and "red" differ.
	return actual == expected;
}

}
