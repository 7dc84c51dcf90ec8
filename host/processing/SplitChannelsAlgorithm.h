// Splits an image set into one single-channel image set per channel: set c holds channel c of
// every image, with the image's pose, spacing, value mapping and the set's modality and name
// (followed by " channel c"). An empty set or an image without memory, or channel counts that
// differ between images, end with status Error, a level-4 message in "Processing.SplitChannels"
// and no output.
#pragma once

#include "host/core/Algorithm.h"

#include <memory>
#include <vector>

namespace Talvenor {

class SharedImageSet;

class SplitChannelsAlgorithm : public Algorithm
{
public:
	// The set must outlive the algorithm.
	explicit SplitChannelsAlgorithm(const SharedImageSet* images);
	~SplitChannelsAlgorithm() override;

	void compute() override;
	// The sets of the last computation, in channel order, once.
	OwningDataList takeOutput() override;

private:
	const SharedImageSet* m_images;
	std::vector<std::unique_ptr<SharedImageSet>> m_output;
};

}
