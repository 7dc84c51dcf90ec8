/*
 * Answers which rules match an item from a stored list where possible, and runs the selectors
 * otherwise. filter() first compares the rules with those of the previous call and, if they
 * differ, raises a generation number that outdates the entries together. It then finds the item's
 * entry by a packed key and checks generation and attribute texts before serving it. One mutex is
 * held for the whole call, matching included.
 */
#include "style/MatchedRulesCache.h"

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace Talvenor::AnatomyPlugin {

namespace {

using StyleRule = StyleSheet::StyleRule;

// More items than any collection holds; beyond it the entries start over rather than grow.
constexpr std::size_t maximumEntries = 100000;

// The stored text of the first parameter of that name, which is what SelectorElem::matchAttribute
// compares.
const std::string* attributeText(const Properties& block, const std::string& name)
{
	for (const auto& param : block.params())
		if (param.name == name)
			return &param.value.text;
	return nullptr;
}

// Records one text per name, at the same index. An absent attribute is stored as empty optional,
// which stays distinct from an attribute whose text is "".
void readAttributeTexts(const Properties& block, const std::vector<std::string>& names, std::vector<std::optional<std::string>>& texts)
{
	texts.resize(names.size());
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		const std::string* text = attributeText(block, names[i]);
		if (text)
			texts[i] = *text;
		else
			texts[i].reset();
	}
}

// Expects one text per name. That holds only for an entry of the current generation, whose texts
// were read with these names.
bool sameAttributeTexts(const Properties& block, const std::vector<std::string>& names, const std::vector<std::optional<std::string>>& texts)
{
	for (std::size_t i = 0; i < names.size(); ++i)
	{
		const std::string* text = attributeText(block, names[i]);
		// A present attribute differs if none was recorded or the text is another; an absent one
		// differs if a text was recorded.
		if (text ? !texts[i] || *texts[i] != *text : texts[i].has_value())
			return false;
	}
	return true;
}

// Each part with its length in front, so that no two different items share a key.
void appendPart(std::string& key, std::string_view part)
{
	const std::size_t size = part.size();
	key.append(reinterpret_cast<const char*>(&size), sizeof size);
	key += part;
}

// The lengths keep "ab" + "c" apart from "a" + "bc". The type has a fixed size, with -1 for no
// type, and the set is walked in sorted order, so equal pseudo-classes give equal keys.
std::string itemKey(const std::string& identifier, std::optional<ContentType> type, const std::string& key,
	const std::set<std::string>& pseudoClasses)
{
	std::string text;
	text.reserve(64);
	appendPart(text, identifier);
	const int typeNumber = type ? static_cast<int>(*type) : -1;
	text.append(reinterpret_cast<const char*>(&typeNumber), sizeof typeNumber);
	appendPart(text, key);
	for (const std::string& state : pseudoClasses)
		appendPart(text, state);
	return text;
}

void addOnce(std::vector<std::string>& names, const std::string& name)
{
	for (const std::string& known : names)
		if (known == name)
			return;
	names.push_back(name);
}

struct Entry
{
	std::uint64_t generation = 0;  // of State: the rules it was matched against
	std::vector<std::optional<std::string>> structureTexts;  // of State::structureNames
	std::vector<std::optional<std::string>> itemTexts;       // of State::itemNames
	std::vector<const StyleRule*> matching;
};

}

struct MatchedRulesCache::State
{
	// Whether the entries were matched against these rules with these selectors.
	bool matchedAgainst(const std::vector<const StyleRule*>& current) const
	{
		if (current.size() != rules.size())
			return false;
		// The stored pointers are only compared, as their rules may be gone by now; revisions are
		// read through the current ones. The revision catches a selector edited in place, where
		// the address stays the same.
		for (std::size_t i = 0; i < current.size(); ++i)
			if (current[i] != rules[i].first || (current[i] && current[i]->selector.revision() != rules[i].second))
				return false;
		return true;
	}

	// Entries of earlier rules stay where they are, to be matched again in place.
	void startOver(const std::vector<const StyleRule*>& current)
	{
		// An entry matched at generation 1 fails the check in filter() once this number is 2,
		// without being visited here.
		++generation;
		rules.clear();
		structureNames.clear();
		itemNames.clear();
		for (const StyleRule* rule : current)
		{
			// A null rule keeps its place with revision 0, so that matchedAgainst can compare
			// position by position.
			rules.emplace_back(rule, rule ? rule->selector.revision() : 0);
			if (!rule)
				continue;
			for (const SelectorElem& element : rule->selector.elements())
			{
				if (element.attribute)
					addOnce(structureNames, element.attribute->first);
				if (element.dataAttribute)
					addOnce(itemNames, element.dataAttribute->first);
			}
		}
	}

	std::mutex mutex;
	// Starts above the 0 of a fresh Entry, which therefore does not count as matched.
	std::uint64_t generation = 1;
	std::vector<std::pair<const StyleRule*, std::uint64_t>> rules;  // with their selectors' revisions
	std::vector<std::string> structureNames;  // the attributes that some alternative tests
	std::vector<std::string> itemNames;
	std::unordered_map<std::string, Entry> entries;
};

MatchedRulesCache::MatchedRulesCache()
	: m_state(std::make_unique<State>())
{
}

MatchedRulesCache::~MatchedRulesCache() = default;

std::vector<const StyleRule*> MatchedRulesCache::filter(const std::vector<const StyleRule*>& rules, const std::string& identifier,
	const Properties& structureAttributes, std::optional<ContentType> type, const std::string& key, const Properties& itemAttributes,
	const std::set<std::string>& pseudoClasses)
{
	State& state = *m_state;
	const std::lock_guard lock(state.mutex);
	if (!state.matchedAgainst(rules))
		state.startOver(rules);

	std::string entryKey = itemKey(identifier, type, key, pseudoClasses);
	auto found = state.entries.find(entryKey);
	if (found != state.entries.end())
	{
		const Entry& entry = found->second;
		// The generation is tested first because the text comparisons index by the current names,
		// and an older entry may hold fewer texts.
		if (entry.generation == state.generation && sameAttributeTexts(structureAttributes, state.structureNames, entry.structureTexts)
			&& sameAttributeTexts(itemAttributes, state.itemNames, entry.itemTexts))
			return entry.matching;
	}
	else
	{
		// Only a new key gets here, so re-matching a known item does not empty the map.
		if (state.entries.size() >= maximumEntries)
			state.entries.clear();
		found = state.entries.try_emplace(std::move(entryKey)).first;
	}

	Entry& entry = found->second;
	entry.generation = state.generation;
	readAttributeTexts(structureAttributes, state.structureNames, entry.structureTexts);
	readAttributeTexts(itemAttributes, state.itemNames, entry.itemTexts);
	// StyleRule::filter, into the entry's own list.
	entry.matching.clear();
	for (const StyleRule* rule : rules)
		if (rule && rule->selector.match(identifier, structureAttributes, type, key, itemAttributes, pseudoClasses))
			entry.matching.push_back(rule);
	// The copy is made while the lock is still held, so the caller's list is independent of later
	// changes to the entry.
	return entry.matching;
}

}
