// The algorithm behind the projection of a collection onto an X-ray view. It computes nothing:
// it carries the collection and the X-ray image set to its controller and owns the parameter
// "visible", which switches the collection's style sheet "ASCProjection visibility hidden" (the
// rule "*:projective" {visibility: false}) off while true and on while false. The sheet is there
// from construction until destruction; a sheet of that name already present is reused. A
// collection deleted first is left alone.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;
class SharedImageSet;

class ASCProjectionAlgorithm
	: public Algorithm
	, public SignalReceiver
{
public:
	ASCProjectionAlgorithm(AnatomicalStructureCollection* collection, SharedImageSet* xray);
	// Removes every sheet of that name from the collection, when it still lives.
	~ASCProjectionAlgorithm() override;

	// Exactly two items: one collection and one image set of modality 1.
	static bool createCompatible(DataList data, Algorithm** out);

	void compute() override;

	// The collection, or null once it was deleted.
	AnatomicalStructureCollection* collection() const { return m_collection; }
	SharedImageSet* xray() const { return m_xray; }

	Parameter<bool> p_visible{"visible", true, this};

	static constexpr const char* sheetName = "ASCProjection visibility hidden";

private:
	void onVisibleChanged();

	AnatomicalStructureCollection* m_collection;
	SharedImageSet* m_xray;
};

}
