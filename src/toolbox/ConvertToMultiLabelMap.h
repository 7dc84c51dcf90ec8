// Rasterises the meshes of a collection (or of the collections of a set, one per frame) into
// label maps: one unsigned 8-bit image per reference image, on that image's grid and pose, with a
// LabelDataComponent naming and colouring every label.
//
// A label name is a structure identifier (every mesh of the structure) or an identifier and a
// mesh key joined by "/" (that mesh only). Without a given table, labels 1, 2, ... go to the
// distinct identifiers in order of first appearance. Where meshes overlap, the mesh painted
// last wins: the later structure, and within a structure the later key.
//
// Refused with status Error, a level-4 message and no output: an inconsistent given table, more
// labels (or label values) than an 8-bit image holds, a set with fewer collections than there are
// reference images, an empty reference or collection, a mesh that cannot be rasterised, and
// inputs deleted before compute().
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Signal.h"

#include <map>
#include <memory>
#include <string>

namespace Talvenor {

class ASCSet;
class AnatomicalStructureCollection;
class DataList;
class LabelDataComponent;
class SharedImageSet;

namespace AnatomicalStructureProcessing {

class ConvertToMultiLabelMap : public Algorithm
{
public:
	// Without a label table, the collection's own LabelDataComponent is used when it has one.
	ConvertToMultiLabelMap(const SharedImageSet& reference, const AnatomicalStructureCollection& collection,
						   const LabelDataComponent* labels = nullptr);
	// Without a label table, the first collection's LabelDataComponent is used when it has one.
	ConvertToMultiLabelMap(const SharedImageSet& reference, const ASCSet& set, const LabelDataComponent* labels = nullptr);
	~ConvertToMultiLabelMap() override;

	// Two items: an image set and a collection, or an image set and a set of collections.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
	// The label maps of the last computation, once.
	OwningDataList takeOutput() override;

private:
	bool buildNamesFromTable(LabelDataComponent& output, std::map<std::string, int>& names) const;
	bool generateNames(LabelDataComponent& output, std::map<std::string, int>& names) const;
	const AnatomicalStructureCollection* collectionFor(int image) const;

	std::unique_ptr<SharedImageSet> m_output;
	const AnatomicalStructureCollection* m_collection = nullptr;
	const ASCSet* m_set = nullptr;
	const SharedImageSet* m_reference;
	const LabelDataComponent* m_labels;
	// Clears the pointers of inputs that are deleted.
	SignalReceiver m_inputGuard;
};

}
}
