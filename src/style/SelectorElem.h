// One alternative of a style selector: the conditions an item must meet for a rule to apply.
//
// An absent field, or an empty pseudo-class set, sets no condition, so the default alternative
// ("*") accepts every item. Text form, in this fixed order:
//   Type-or-*  #identifier  /key  [attribute="value"]  [[itemAttribute="value"]]  :pseudo :!negated
// Identifiers and keys match equal texts and dotted extensions of them ("A.B" matches "A.B" and
// "A.B.C", not "A.BC"). Pseudo-classes are tested against the state words the caller gives; a
// negated one ("!focus") passes when the caller gives "!focus" or does not give "focus".
#pragma once

#include "host/core/Properties.h"
#include "model/ContentType.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Talvenor::AnatomyPlugin {

class SelectorElem
{
public:
	using AttributeTest = std::pair<std::string, std::string>;  // (name, expected value)

	explicit SelectorElem(std::optional<ContentType> type = std::nullopt, std::optional<std::string> identifier = std::nullopt,
		std::optional<std::string> key = std::nullopt, std::optional<AttributeTest> attribute = std::nullopt,
		std::optional<AttributeTest> dataAttribute = std::nullopt, std::set<std::string> pseudoClasses = {});

	SelectorElem(const SelectorElem&) = default;
	SelectorElem(SelectorElem&&) noexcept = default;
	SelectorElem& operator=(const SelectorElem&) = default;
	SelectorElem& operator=(SelectorElem&&) noexcept = default;
	~SelectorElem() = default;

	bool operator==(const SelectorElem&) const = default;

	// One alternative from its text form, or nothing. A text outside the grammar is reported at
	// level 1; a type token that names no content type is refused silently.
	static std::optional<SelectorElem> parse(const std::string& text);

	// Canonical text form. Empty identifiers, keys and attribute names are left out; an attribute
	// test with an empty expected value is kept (as [name=""]) so that the text re-parses to an
	// alternative that accepts the same items.
	std::string str() const;

	bool match(const std::string& identifier, const Properties& attributes, std::optional<ContentType> type, const std::string& key,
		const Properties& dataAttributes, const std::set<std::string>& pseudoClasses) const;

	// Whether the block holds a parameter `name` directly (sub-blocks are not searched) whose stored
	// text equals `expected` as booleans, as 32-bit integers, as doubles, or byte for byte: the
	// first reading under which both texts are readable and equal decides.
	static bool matchAttribute(const Properties& block, const std::string& name, const std::string& expected);

	std::optional<ContentType> type;
	std::optional<std::string> identifier;
	std::optional<std::string> key;
	std::optional<AttributeTest> attribute;
	std::optional<AttributeTest> dataAttribute;
	std::set<std::string> pseudoClasses;  // negated entries carry a leading "!"
};

}
