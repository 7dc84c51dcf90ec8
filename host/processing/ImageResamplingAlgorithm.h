// Resamples every image of a set onto target grids in world space: image i goes onto grid i (the
// last grid for the images beyond the list). Each output image has the grid's dimensions,
// spacing and pose and the input image's pixel type, channels and value mapping; every channel
// is interpolated linearly (integer types rounded to nearest, saturated) and a voxel whose
// centre lies outside the input reads 0. Both poses may be rotated.
//
// An empty set, an image without memory, no grid or a grid with no voxels (or too many to
// allocate) end with status Error, a level-4 message in "Processing.ImageResampling" and no
// output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/image/ImageDescriptorWorld.h"

#include <memory>
#include <vector>

namespace Talvenor {

class SharedImageSet;

class ImageResamplingAlgorithm : public Algorithm
{
public:
	// The set must outlive the algorithm.
	ImageResamplingAlgorithm(const SharedImageSet* images, std::vector<ImageDescriptorWorld> grids);
	~ImageResamplingAlgorithm() override;

	void compute() override;
	// The resampled set of the last computation, once.
	OwningDataList takeOutput() override;

private:
	const SharedImageSet* m_images;
	std::vector<ImageDescriptorWorld> m_grids;
	std::unique_ptr<SharedImageSet> m_output;
};

}
