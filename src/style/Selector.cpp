/*
 * Keeps a list of alternatives together with its canonical text and a revision number from a
 * process-wide counter. The three are replaced together, and a move hands them over and leaves the
 * source empty with a new revision. Text enters through configureFromString, which parse(), the
 * literal operator and the property traits all use.
 */
#include "style/Selector.h"

#include <atomic>
#include <utility>

namespace Talvenor::AnatomyPlugin {

namespace {

// The first number given out is 1, which leaves 0 free for the null rules in MatchedRulesCache.
// The counter is atomic, so concurrent callers get different numbers.
std::uint64_t newRevision()
{
	static std::atomic<std::uint64_t> last{0};
	return ++last;
}

}

Selector::Selector()
	: m_revision(newRevision())
{
}

// computeStr() reads m_elements, so that member must be initialised before m_cachedStr.
Selector::Selector(std::vector<SelectorElem> elements)
	: m_elements(std::move(elements))
	, m_cachedStr(computeStr())
	, m_revision(newRevision())
{
}

Selector::Selector(SelectorElem element)
	: m_revision(newRevision())
{
	m_elements.push_back(std::move(element));
	m_cachedStr = computeStr();
}

Selector::Selector(Selector&& other) noexcept
	: m_elements(std::move(other.m_elements))
	, m_cachedStr(std::move(other.m_cachedStr))
	, m_revision(other.m_revision)
{
	// A moved-from container has unspecified content; clearing both keeps the text in step with
	// the elements.
	other.m_elements.clear();
	other.m_cachedStr.clear();
	other.m_revision = newRevision();
}

Selector& Selector::operator=(Selector&& other) noexcept
{
	// Without this test, a self-move would end with the selector emptied by the clears below.
	if (this != &other)
	{
		m_elements = std::move(other.m_elements);
		m_cachedStr = std::move(other.m_cachedStr);
		m_revision = other.m_revision;
		other.m_elements.clear();
		other.m_cachedStr.clear();
		other.m_revision = newRevision();
	}
	return *this;
}

Selector Selector::operator||(const SelectorElem& element) const
{
	std::vector<SelectorElem> elements = m_elements;
	elements.push_back(element);
	return Selector(std::move(elements));
}

std::optional<Selector> Selector::parse(const std::string& text)
{
	Selector selector;
	if (!selector.configureFromString(text))
		return std::nullopt;
	return selector;
}

bool Selector::configureFromString(const std::optional<std::string>& text)
{
	if (!text)
		return false;
	// Setting the text it already has keeps the revision, so cached matches stay valid.
	if (*text == m_cachedStr)
		return true;

	// Parsed into a local list, so a bad element anywhere leaves the selector as it was.
	std::vector<SelectorElem> parsed;
	if (!text->empty())
	{
		std::size_t start = 0;
		// For "a,b" the first pass takes "a" and moves start to 2; the second finds no comma,
		// takes "b" and stops.
		while (true)
		{
			const std::size_t comma = text->find(',', start);
			const std::size_t end = comma == std::string::npos ? text->size() : comma;
			auto element = SelectorElem::parse(text->substr(start, end - start));
			if (!element)
				return false;
			parsed.push_back(std::move(*element));
			if (comma == std::string::npos)
				break;
			start = comma + 1;
		}
	}
	m_elements = std::move(parsed);
	m_cachedStr = computeStr();
	m_revision = newRevision();
	return true;
}

std::string Selector::computeStr() const
{
	std::string text;
	for (std::size_t i = 0; i < m_elements.size(); ++i)
	{
		if (i > 0)
			text += ',';
		text += m_elements[i].str();
	}
	return text;
}

bool Selector::match(const std::string& identifier, const Properties& attributes, std::optional<ContentType> type, const std::string& key,
	const Properties& dataAttributes, const std::set<std::string>& pseudoClasses) const
{
	// One matching alternative is enough; a selector without elements matches nothing.
	for (const SelectorElem& element : m_elements)
		if (element.match(identifier, attributes, type, key, dataAttributes, pseudoClasses))
			return true;
	return false;
}

Selector operator||(const SelectorElem& first, const SelectorElem& second)
{
	return Selector(first) || second;
}

std::optional<Selector> operator""_sel(const char* text, std::size_t length)
{
	return Selector::parse(std::string(text, length));
}

}

namespace Talvenor {

std::string PropertyValueTraits<AnatomyPlugin::Selector>::toText(const AnatomyPlugin::Selector& selector)
{
	return selector.str();
}

bool PropertyValueTraits<AnatomyPlugin::Selector>::fromText(const std::string& text, AnatomyPlugin::Selector& out)
{
	// On false, out keeps its earlier value.
	return out.configureFromString(text);
}

}
