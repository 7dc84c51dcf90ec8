// The combined style of one stored item: the rules of the collection's display options that
// match the item and the structure's pseudo-classes, in cascade order, combined with the item's
// own attributes where the style allows it. The matching rules are kept by the display options
// while neither the rules nor the item change; the combination is made afresh on every call,
// except inside a restyle pass (below).
#pragma once

#include "model/ContentType.h"

#include "host/core/Properties.h"

#include <Eigen/Core>

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace Talvenor {

class AnatomicalStructure;
class DataComponentList;

namespace AnatomyPlugin {

// Creates the display options on the list when it has none.
std::shared_ptr<const Properties> combinedItemStyle(DataComponentList& dataComponents, const AnatomicalStructure& structure,
	ContentType type, const std::string& key, const Properties& itemAttributes, const std::set<std::string>& pseudoClasses);

// While one lives on the calling thread, every GL object of an item (a mesh's surface and
// outline, a plane's square and arrow, a spline's curve and polyline) gets the style combined for
// the first of them: within one restyle pass of a structure no rule and no attribute changes.
// The caller keeps the pseudo-class set alive and unchanged for the pass. Passes nest; the
// outermost one ends the sharing.
class RestylePass
{
public:
	RestylePass();
	~RestylePass();
	RestylePass(const RestylePass&) = delete;
	RestylePass& operator=(const RestylePass&) = delete;
};

// White, the colour of an item whose style names none.
inline const Eigen::Vector4d kWhite(1.0, 1.0, 1.0, 1.0);

// The value of a style property, or the fallback when the style does not hold it.
template <class T>
T styleValue(const Properties& style, std::string_view name, T fallback)
{
	T value;
	return style.param(name, value) ? value : fallback;
}

}

}
