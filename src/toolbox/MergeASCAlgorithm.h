// Merges collections, or joins groups of structures of one collection.
//
// Two or more collections: every further collection's structures are cloned into the first (or
// into a clone of it, the output); identifiers the receiver holds already are skipped. One
// collection: the vertebrae join into "Talvenor.Spine", the ribs into "Talvenor.Ribs", the lungs
// into "Talvenor.Lungs" and the sacral parts into "Talvenor.Spine.Sacrum", each as its parameter
// says; the joined structures' meshes, point clouds and image sets are combined key by key into
// the group structure and the structures are removed.
//
// Nothing is lost silently: a key whose combination fails keeps the group's existing entry and
// fails the run (level 4); content a join cannot carry over (keypoints, planes, splines, graphs,
// deformations) is named in a level-3 message; no input fails the run.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <memory>
#include <vector>

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;

class MergeASCAlgorithm : public Algorithm
{
public:
	explicit MergeASCAlgorithm(std::vector<AnatomicalStructureCollection*> collections);
	~MergeASCAlgorithm() override;

	// Every collection of the list (other items are passed over); a single one must be generic.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
	// The merged clone of the first collection, once; nothing in place.
	OwningDataList takeOutput() override;

	Parameter<bool> p_inPlace{"inPlace", false, this};
	Parameter<bool> p_mergeSpine{"mergeSpine", false, this};
	Parameter<bool> p_mergeRibs{"mergeRibs", false, this};
	Parameter<bool> p_mergeLungs{"mergeLungs", false, this};
	Parameter<bool> p_mergeSacrum{"mergeSacrum", false, this};

private:
	std::vector<AnatomicalStructureCollection*> m_collections;
	std::unique_ptr<AnatomicalStructureCollection> m_output;
	bool m_inputDeleted = false;
	SignalReceiver m_inputGuard;
};

}
