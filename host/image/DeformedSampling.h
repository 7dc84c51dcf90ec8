// The CPU resampler of image sets that carry a deformation.
//
// Convention: the deformed set shows at world point p the value its image shows at p + u(p),
// where u is the set's deformation (zero without one) and the image is placed by its current
// matrix. Values between pixel centres are trilinear; points outside the image's pixel centres
// give nothing.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace Talvenor {

class SharedImage;
class SharedImageSet;

// The value (stored element with shift and scale undone) of one channel of the image at a world
// point, trilinear; nothing outside the outermost pixel centres or without memory.
std::optional<double> sampleImage(const SharedImage& image, const Eigen::Vector3d& world, int channel = 0);
// The deformed set's value at p: image i of the set (index rule of SharedImageSet::get) at
// p + u(p).
std::optional<double> sampleDeformed(const SharedImageSet& set, const Eigen::Vector3d& world, int image = -1, int channel = 0);

}
