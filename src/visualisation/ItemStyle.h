// The combined style of one stored item: the rules of the collection's display options that
// match the item and the structure's pseudo-classes, in cascade order, combined with the item's
// own attributes where the style allows it. Combined afresh on every call; the matching rules are
// kept by the display options while neither the rules nor the item change.
#pragma once

#include "collections/ContentType.h"

#include "host/core/Properties.h"

#include <set>
#include <string>

namespace Talvenor {

class AnatomicalStructure;
class DataComponentList;

namespace AnatomyPlugin {

// Creates the display options on the list when it has none.
Properties combinedItemStyle(DataComponentList& dataComponents, const AnatomicalStructure& structure, ContentType type,
	const std::string& key, const Properties& itemAttributes, const std::set<std::string>& pseudoClasses);

// The value of a style property, or the fallback when the style does not hold it.
template <class T>
T styleValue(const Properties& style, const std::string& name, T fallback)
{
	T value;
	return style.param(name, value) ? value : fallback;
}

}

}
