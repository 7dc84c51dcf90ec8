// Style rules and style sheets.
//
// A rule pairs a selector with declarations: one parameter per style property, holding the text
// as written (trimming and normalisation happen only in the cascade, StyleRule::combine). A sheet
// is a named, enable-able, ordered list of rules; rules are addressed by the canonical text of
// their selector through appendOrModify.
//
// Change announcements: an edit through appendOrModify emits the rule's change signal
// (signalParametersChanged), which the rule list re-emits and the sheet forwards; configuring a
// sheet emits the sheet's change signal exactly once.
//
// Stored form of a sheet: "enabled", "name", then one "styleRules" sub-block per rule holding the
// parameter "selector" (canonical text) and the sub-block "Declarations", whose parameters carry
// editor hints for the host's property editor.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SubPropertyList.h"
#include "style/Selector.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Talvenor::AnatomyPlugin {

class StyleSheet : public Configurable
{
public:
	class StyleRule : public Configurable
	{
	public:
		// The empty selector (matches nothing) and no declarations.
		StyleRule();
		// Names the declarations "Declarations" and gives them the single block attribute
		// ("label", "").
		StyleRule(Selector selector, Properties declarations);

		// Reads "selector" (a missing or unparsable text keeps the current selector) and copies the
		// parameters of a "Declarations" sub-block into the declarations. A null block does nothing.
		void configure(const Properties* properties) override;
		// Writes "selector" and the sub-block "Declarations" with the editor hints of each
		// declaration. A null block does nothing.
		void configuration(Properties* properties) const override;

		// The combined style of one item from the rules that match it, in cascade order (later
		// rules win); see Cascade.cpp for the rules of the cascade. Null rule pointers are skipped.
		static Properties combine(const std::vector<const StyleRule*>& rules,
			std::optional<std::reference_wrapper<const Properties>> itemAttributes = std::nullopt);

		// The rules, in their order, whose selector matches the item.
		static std::vector<const StyleRule*> filter(const std::vector<const StyleRule*>& rules, const std::string& identifier,
			const Properties& structureAttributes, std::optional<ContentType> type, const std::string& key,
			const Properties& itemAttributes, const std::set<std::string>& pseudoClasses);

		Selector selector;
		Properties declarations;
	};

	explicit StyleSheet(const std::string& sheetName = std::string());

	// Restores "enabled", "name" and the whole rule list with the sheet's change signal blocked,
	// then announces the change once.
	void configure(const Properties* properties) override;

	// Edits the declarations of the first rule whose selector has the same canonical text, or of a
	// rule appended for it; announces exactly one change. An empty edit is refused with a level-4
	// message and changes nothing.
	void appendOrModify(const Selector& selector, const std::function<void(Properties&)>& edit);
	// As above with a parsed selector; without one, a level-4 message, no change and false.
	bool appendOrModify(const std::optional<Selector>& selector, const std::function<void(Properties&)>& edit);
	void appendOrModify(const SelectorElem& alternative, const std::function<void(Properties&)>& edit);

	Parameter<bool> enabled{"enabled", true, this};
	Parameter<std::string> name{"name", std::string(), this};
	SubPropertyList<StyleRule> styleRules{"styleRules", this};

private:
	bool modify(const Selector& selector, const std::function<void(Properties&)>& edit);
};

}
