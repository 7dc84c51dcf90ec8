#include "visualisation/ItemStyle.h"

#include "model/AnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"

namespace Talvenor::AnatomyPlugin {

Properties combinedItemStyle(DataComponentList& dataComponents, const AnatomicalStructure& structure, ContentType type,
	const std::string& key, const Properties& itemAttributes, const std::set<std::string>& pseudoClasses)
{
	// The options keep the rules matched per item between restyles; a served match is exactly
	// what filtering the rules afresh would give.
	return dataComponents.getOrCreate<ASCDisplayOptions>().combinedStyles(structure, type, key, itemAttributes, pseudoClasses);
}

}
