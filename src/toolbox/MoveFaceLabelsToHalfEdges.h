// Makes the face labels of every mesh of a collection visible as colour: each face's three
// half-edges get (label / 255, 1, 1, 0). Meshes without face labels are left alone.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

namespace AnatomicalStructureProcessing {

class MoveFaceLabelsToHalfEdges : public Algorithm
{
public:
	explicit MoveFaceLabelsToHalfEdges(AnatomicalStructureCollection* collection);
	~MoveFaceLabelsToHalfEdges() override;

	// Exactly one collection.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;

private:
	AnatomicalStructureCollection* m_collection;
	// Clears the pointer when the collection is deleted.
	SignalReceiver m_inputGuard;
};

}
}
