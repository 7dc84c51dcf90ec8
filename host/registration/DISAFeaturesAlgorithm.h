// Multi-channel structural descriptors of an image, for registering images by their local
// structure rather than their intensities. This stand-in computes a hand-crafted local
// self-similarity descriptor, no learned one: per voxel and per face neighbour n (six channels,
// in the order -x, +x, -y, +y, -z, +z) the Gaussian-weighted patch distance D_n (sigma one voxel)
// between the image and the image shifted by n, turned into exp(-D_n / V) with V the mean of the
// six distances (a local variance estimate). The output is one set holding one six-channel float
// image per input image, on that image's grid and pose. Deterministic; no cross-modality accuracy
// is claimed.
//
// An empty set, an image without memory or a 2-D image ends with status Error and a level-4
// message in "Registration.DISAFeatures"; so does every computation while failures are forced.
#pragma once

#include "host/core/Algorithm.h"

#include <memory>

namespace Talvenor {

class SharedImageSet;

class DISAFeaturesAlgorithm : public Algorithm
{
public:
	// The set must outlive the algorithm.
	explicit DISAFeaturesAlgorithm(const SharedImageSet* images);
	~DISAFeaturesAlgorithm() override;

	void compute() override;
	// The descriptor set of the last computation, once.
	OwningDataList takeOutput() override;

	// Makes every computation fail, so that callers can exercise their failure paths.
	static void setForceFailure(bool fail);

private:
	const SharedImageSet* m_images;
	std::unique_ptr<SharedImageSet> m_output;
};

}
