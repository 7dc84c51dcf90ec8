// Restricts the images of an image set to one anatomical structure: a 0/1 mask image of the
// structure is attached to every image as an ExplicitIntensityMask (range 0.5 to 1), so that
// algorithms honouring image masks look only inside the structure. The algorithm produces no
// output data.
//
// Threshold 0 rasterises the structure's first mesh (smallest key); any other finite threshold
// masks the voxels whose signed distance to the structure's meshes is at most the threshold, on
// a 1 mm grid around the meshes widened by a positive threshold: the structure grown (positive)
// or shrunk (negative) by that many millimetres. A threshold that is not finite is refused.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Signal.h"

#include <string>

namespace Talvenor {

class AnatomicalStructure;
class AnatomicalStructureCollection;
class DataList;
class SharedImage;
class SharedImageSet;

namespace AnatomicalStructureProcessing {

class MaskAnatomicalStructure : public Algorithm
{
public:
	// "identifier" lists the collection's identifiers (attribute "values") and starts at the first.
	// Both must outlive compute(); a deleted one makes it fail.
	MaskAnatomicalStructure(SharedImageSet& images, const AnatomicalStructureCollection& collection);
	~MaskAnatomicalStructure() override;

	// Two items: an image set and a collection, in either order.
	static bool createCompatible(const DataList& data, Algorithm** out);

	// Status Success when masks were attached, else Error (messages at level 4).
	void compute() override;
	// A positive threshold that grows the grid around the structure past 134217728 voxels, or its
	// largest size along an axis (compute() refuses it before any work; mask() itself refuses only
	// the latter); empty otherwise, also for a structure that is not there.
	std::string parameterRefusal() const override;

	// Builds the mask once and attaches a copy of it, in a mask object of its own, to every image
	// of the set (replacing their masks). Returns the mask image attached to the last image, owned
	// by its mask; null when nothing was attached (failure, logged, or an empty set).
	static const SharedImage* mask(SharedImageSet& images, const AnatomicalStructure& structure, double threshold);

	Parameter<std::string> p_identifier{"identifier", "", this};
	Parameter<double> p_threshold{"threshold", 0.0, this};

private:
	SharedImageSet* m_images;
	const AnatomicalStructureCollection* m_collection;
	// Clears the pointers of inputs that are deleted.
	SignalReceiver m_inputGuard;
};

}
}
