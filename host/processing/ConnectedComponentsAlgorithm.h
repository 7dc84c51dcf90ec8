// The largest connected components of the foreground of an image: the voxels whose channel-0
// value (stored / scale − shift) is strictly above the threshold. The output is one image set
// holding one unsigned 8-bit image on the input's grid and pose: 1 on the kept components, 0
// elsewhere. Components are ranked by size (ties by their first voxel in memory order); the
// numberOfComponents largest are kept.
//
// The settings are plain members, set before compute(). An input set that does not hold
// exactly one image, an image without memory or fewer than one component to keep end with status
// Error, a level-4 message in "Processing.ConnectedComponents" and no output. A foreground
// without any voxel gives an all-zero image.
#pragma once

#include "host/core/Algorithm.h"

#include <memory>

namespace Talvenor {

class SharedImageSet;

class ConnectedComponentsAlgorithm : public Algorithm
{
public:
	// The set must outlive the algorithm.
	explicit ConnectedComponentsAlgorithm(const SharedImageSet* images);
	~ConnectedComponentsAlgorithm() override;

	void compute() override;
	// The mask set of the last computation, once.
	OwningDataList takeOutput() override;

	float threshold = 0.0f;
	int numberOfComponents = 1;
	// Voxels touching by an edge or a corner are neighbours too, not only those sharing a face.
	bool fullyConnected = false;

private:
	const SharedImageSet* m_images;
	std::unique_ptr<SharedImageSet> m_output;
};

}
