// Clearing an image outside the largest connected component of its foreground.
#pragma once

#include "host/core/OwningDataList.h"

namespace Talvenor {

class SharedImage;

namespace AnatomyPluginUtils {

// Sets every voxel outside the largest face-connected component of the voxels whose value (channel
// 0) is above the threshold, taken as a single-precision float, to the value 0; voxels inside keep
// their values. False, logged at level 4 ("Failed to compute connected components"), with the
// image unchanged when the components cannot be had.
bool setZeroOutsideOfLargestConnectedComponent(SharedImage& image, double threshold);

namespace detail {

// The second half: multiplies the image by the one 8-bit image of the components' output, which
// must hold exactly one image set of exactly one image.
bool applyComponentMask(SharedImage& image, OwningDataList output);

}

}
}
