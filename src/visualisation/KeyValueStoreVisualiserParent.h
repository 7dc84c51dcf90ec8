// The owner of store visualisers: where their objects are shown, what they show, where the
// display options live and which pseudo-classes apply now.
#pragma once

#include "visualisation/KeyValueStoreVisualizerBase.h"

#include <set>
#include <string>

namespace Talvenor {

class DataComponentList;
class GlView;

template <class P>
class KeyValueStoreVisualiserParent
{
public:
	virtual ~KeyValueStoreVisualiserParent() = default;

	virtual const std::set<GlView*>& views() const = 0;
	virtual P& as() = 0;
	virtual DataComponentList& dataComponents() = 0;
	virtual std::set<std::string> pseudoClasses() const = 0;
	// Restyles everything the owner shows.
	virtual void updateAll() = 0;

	// Restyles one key of one of the owner's store visualisers with the current display state.
	void update(KeyValueStoreVisualizerBase<P>& visualiser, const std::string& key)
	{
		P& visualised = as();
		const std::set<std::string> classes = pseudoClasses();
		visualiser.update(key, dataComponents(), classes, visualised);
	}
};

}
