// What the collection visualiser holds of a structure visualiser: the owner interface of its
// store visualisers, and adding all its GL objects to views or taking them (and its images) out.
#pragma once

#include "visualisation/KeyValueStoreVisualiserParent.h"

#include "host/core/Signal.h"

#include <set>

namespace Talvenor {

class AnatomicalStructure;
class GlView;

class AnatomicalStructureVisualiserBase
	: public SignalReceiver
	, public KeyValueStoreVisualiserParent<AnatomicalStructure>
{
public:
	virtual void addToViews(std::set<GlView*> views) = 0;
	virtual void removeFromViews(std::set<GlView*> views) = 0;
	const std::set<GlView*>& views() const override = 0;
};

}
