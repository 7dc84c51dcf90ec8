// Turns a multi-label map into structures: one surface mesh per label, stored in the structure
// its label name designates (an identifier, or an identifier and a mesh key joined by "/"), with
// the label's colour as the entry's "color" attribute. The structures go into a given
// collection, extended in place, or into a new GenericASC that is the output.
//
// Once the output was taken the algorithm no longer refers to it: a later compute() makes a new
// collection. Label texts are parsed without exceptions; anything that is not a number in range
// is refused with a level-4 message.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <memory>
#include <string>

namespace Talvenor {

class AnatomicalStructureCollection;
class DataList;
class GenericASC;
class LabelDataComponent;
class SharedImageSet;

namespace AnatomicalStructureProcessing {

class GenericASCFromMultiLabelMap : public Algorithm
{
public:
	// The label map (and table, when given) must outlive the algorithm; a deleted target collection
	// is followed and makes compute() fail.
	GenericASCFromMultiLabelMap(const SharedImageSet* labelMap, AnatomicalStructureCollection* target,
								const LabelDataComponent* labels = nullptr);
	~GenericASCFromMultiLabelMap() override;

	// One label map (unsigned 8-bit, label-map modality) and at most one collection.
	static bool createCompatible(const DataList& data, Algorithm** out);
	// Why the data does not fit, naming what the algorithm takes and what it was given; empty when
	// it fits.
	static std::string inputMismatch(const DataList& data);

	void compute() override;
	// The collection made by compute() when no target was given, once.
	OwningDataList takeOutput() override;

	Parameter<bool> p_addMissing{"addMissing", true, this};

private:
	const SharedImageSet* m_labelMap;
	std::unique_ptr<GenericASC> m_output;
	AnatomicalStructureCollection* m_target;
	bool m_targetGiven;
	bool m_targetDeleted = false;
	const LabelDataComponent* m_labels;
	SignalReceiver m_targetGuard;
};

}
}
