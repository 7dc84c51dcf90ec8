// The rules that match each item, kept between restyles: a restyle asks for every item after each
// change, and most of the time neither the rules nor the item have changed.
//
// An item's entry is found by its identifier, content type, key and pseudo-classes, and is served
// only while
// - the rules asked about are the same rule objects, in the same order, whose selectors have the
//   same revisions (Selector::revision), and
// - every attribute that some alternative tests has the same stored text, or is still absent, in
//   the structure's and in the item's attributes.
// These are all the inputs of Selector::match, so an entry served is what StyleRule::filter would
// give. Any other call matches afresh, into the entry it replaces. Safe for concurrent callers.
#pragma once

#include "style/StyleSheet.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Talvenor::AnatomyPlugin {

class MatchedRulesCache
{
public:
	MatchedRulesCache();
	~MatchedRulesCache();
	MatchedRulesCache(const MatchedRulesCache&) = delete;
	MatchedRulesCache& operator=(const MatchedRulesCache&) = delete;

	// StyleSheet::StyleRule::filter with the same arguments.
	std::vector<const StyleSheet::StyleRule*> filter(const std::vector<const StyleSheet::StyleRule*>& rules,
		const std::string& identifier, const Properties& structureAttributes, std::optional<ContentType> type, const std::string& key,
		const Properties& itemAttributes, const std::set<std::string>& pseudoClasses);

private:
	struct State;
	std::unique_ptr<State> m_state;
};

}
