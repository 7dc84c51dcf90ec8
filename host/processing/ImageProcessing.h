// Small image operations of the host.
#pragma once

#include <Eigen/Core>

#include <memory>

namespace Talvenor {

class MemImage;

namespace ImageProcessing {

enum PaddingMode : int
{
	PadZero = 0,      // new voxels hold the stored value 0
	PadReplicate = 1  // new voxels repeat the nearest border voxel
};

// A copy of `image` widened by `low` voxels before and `high` voxels after the existing ones
// along each axis, every channel alike. With copyValues false the interior is left at zero
// too (only the size changes). Spacing and value mapping stay. Null (logged, level 4,
// "Processing.ImageProcessing") for a negative padding, an unknown mode or a padded image that
// cannot be allocated. Padding the same amount at both ends keeps the image centre, and so the
// image's pose, in place.
std::unique_ptr<MemImage> createPadded(const MemImage& image, int mode, const Eigen::Vector3i& low, const Eigen::Vector3i& high, bool copyValues);

}
}
