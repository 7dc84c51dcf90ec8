// A store visualiser as its owner restyles it, without knowing its value and object types.
#pragma once

#include <set>
#include <string>

namespace Talvenor {

class DataComponentList;

template <class P>
class KeyValueStoreVisualizerBase
{
public:
	virtual ~KeyValueStoreVisualizerBase() = default;

	// Restyles the object of one key; a key without object or without store entry changes nothing.
	virtual void update(const std::string& key, DataComponentList& dataComponents,
		const std::set<std::string>& pseudoClasses, const P& visualised) = 0;
	// Restyles every object with the same display state.
	virtual void updateAll(DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses,
		const P& visualised) = 0;
};

}
