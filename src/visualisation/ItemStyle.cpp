#include "visualisation/ItemStyle.h"

#include "model/AnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"
#include "style/StyleSheet.h"

#include "host/core/DataComponentList.h"

namespace Talvenor::AnatomyPlugin {

Properties combinedItemStyle(DataComponentList& dataComponents, const AnatomicalStructure& structure, ContentType type,
	const std::string& key, const Properties& itemAttributes, const std::set<std::string>& pseudoClasses)
{
	const std::string identifier = structure.identifier();
	const ASCDisplayOptions& options = dataComponents.getOrCreate<ASCDisplayOptions>();
	const auto matching = StyleSheet::StyleRule::filter(options.allStyles(), identifier, structure.attributes(), type, key,
		itemAttributes, pseudoClasses);
	return StyleSheet::StyleRule::combine(matching, std::cref(itemAttributes));
}

}
