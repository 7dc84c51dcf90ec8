#include "visualisation/ItemStyle.h"

#include "model/AnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"

#include <vector>

namespace Talvenor::AnatomyPlugin {

namespace {

// The styles combined during the current restyle pass of this thread; a pass holds the few items
// of one structure, so a list is searched.
struct PassStyles
{
	struct Entry
	{
		const DataComponentList* dataComponents;
		const AnatomicalStructure* structure;
		ContentType type;
		std::string key;
		const Properties* itemAttributes;
		const std::set<std::string>* pseudoClasses;
		std::shared_ptr<const Properties> style;
	};

	int depth = 0;
	std::vector<Entry> entries;
};

thread_local PassStyles passStyles;

}

RestylePass::RestylePass()
{
	++passStyles.depth;
}

RestylePass::~RestylePass()
{
	if (--passStyles.depth == 0)
		passStyles.entries.clear();
}

std::shared_ptr<const Properties> combinedItemStyle(DataComponentList& dataComponents, const AnatomicalStructure& structure,
	ContentType type, const std::string& key, const Properties& itemAttributes, const std::set<std::string>& pseudoClasses)
{
	PassStyles& pass = passStyles;
	if (pass.depth > 0)
		for (const PassStyles::Entry& e : pass.entries)
			if (e.structure == &structure && e.type == type && e.itemAttributes == &itemAttributes && e.key == key
				&& e.dataComponents == &dataComponents && (e.pseudoClasses == &pseudoClasses || *e.pseudoClasses == pseudoClasses))
				return e.style;
	// The options keep the rules matched per item between restyles; a served match is exactly
	// what filtering the rules afresh would give.
	auto style = std::make_shared<const Properties>(
		dataComponents.getOrCreate<ASCDisplayOptions>().combinedStyles(structure, type, key, itemAttributes, pseudoClasses));
	if (pass.depth > 0)
		pass.entries.push_back({&dataComponents, &structure, type, key, &itemAttributes, &pseudoClasses, style});
	return style;
}

}
