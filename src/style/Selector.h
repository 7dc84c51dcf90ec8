// A style selector: a list of alternatives (SelectorElem) separated by "," in its text form; it
// matches an item when at least one alternative does.
//
// Selectors travel and are compared as their canonical text, which is computed whenever the
// alternatives change and returned by reference. A selector without alternatives has the text ""
// and matches nothing. In configuration blocks a selector is stored as its canonical text
// (Properties::setParam / param through PropertyValueTraits<Selector> below).
//
// Every selector carries a revision that names its alternatives: a new or changed selector takes a
// revision no other selector had, a copy takes its source's. Equal revisions thus mean equal
// alternatives, which lets derived results (the rules matched per item) be kept safely.
#pragma once

#include "host/core/Properties.h"
#include "style/SelectorElem.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Talvenor::AnatomyPlugin {

class Selector
{
public:
	// No alternatives.
	Selector();
	explicit Selector(std::vector<SelectorElem> elements);
	explicit Selector(SelectorElem element);

	Selector(const Selector&) = default;
	// The source is left without alternatives, under a revision of its own.
	Selector(Selector&& other) noexcept;
	Selector& operator=(const Selector&) = default;
	Selector& operator=(Selector&& other) noexcept;
	~Selector() = default;

	// This selector's alternatives followed by `element`; nothing is merged.
	Selector operator||(const SelectorElem& element) const;

	// The selector of a text, or nothing when an alternative fails to parse. "" gives the selector
	// without alternatives. Alternatives are separated by "," with nothing around it: blanks and
	// empty alternatives make the text fail.
	static std::optional<Selector> parse(const std::string& text);

	// Replaces the alternatives by those of `text`; true on success. An absent or failing text
	// changes nothing; the selector's own canonical text is accepted without parsing.
	bool configureFromString(const std::optional<std::string>& text);

	const std::string& str() const { return m_cachedStr; }
	std::string computeStr() const;

	const std::vector<SelectorElem>& elements() const { return m_elements; }

	std::uint64_t revision() const { return m_revision; }

	bool match(const std::string& identifier, const Properties& attributes, std::optional<ContentType> type, const std::string& key,
		const Properties& dataAttributes, const std::set<std::string>& pseudoClasses) const;

private:
	std::vector<SelectorElem> m_elements;
	std::string m_cachedStr;  // always computeStr() of m_elements
	std::uint64_t m_revision;
};

Selector operator||(const SelectorElem& first, const SelectorElem& second);

// Selector::parse of the literal's text.
std::optional<Selector> operator""_sel(const char* text, std::size_t length);

}

namespace Talvenor {

template <>
struct PropertyValueTraits<AnatomyPlugin::Selector>
{
	static std::string toText(const AnatomyPlugin::Selector& selector);
	static bool fromText(const std::string& text, AnatomyPlugin::Selector& out);
};

}
