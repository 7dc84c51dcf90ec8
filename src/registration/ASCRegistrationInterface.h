// What a generic registration panel needs of a collection registration: its two collections and
// image sets, and collections it may produce on its own.
#pragma once

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/Algorithm.h"
#include "host/core/DataList.h"
#include "host/core/Signal.h"

#include <memory>

namespace Talvenor {

class ASCRegistrationInterface : public Algorithm
{
public:
	virtual DataList fixedData() const = 0;
	virtual DataList movingData() const = 0;
	virtual AnatomicalStructureCollection* movingASC() const = 0;
	virtual AnatomicalStructureCollection* fixedASC() const = 0;
	// A new moving (fixed) collection announced by the signals below; none by default.
	virtual std::unique_ptr<AnatomicalStructureCollection> takeMovingASC() { return nullptr; }
	virtual std::unique_ptr<AnatomicalStructureCollection> takeFixedASC() { return nullptr; }

	Signal<> signalMovingASCAvailable;
	Signal<> signalFixedASCAvailable;
};

}
