// The toolbox's image formulas: thin builders on the image-math engine. Each tries the GPU first
// and otherwise runs the engine's CPU kernels for the image's pixel type. None throws: a formula
// that cannot run logs why (level 4) and leaves its target untouched and unmarked.
#pragma once

#include <Eigen/Core>

#include <optional>

namespace Talvenor {
class SharedImage;
}

namespace Talvenor::AnatomyPluginUtils {

// The centre (world coordinates, first three components) and mass (summed weight times voxel
// volume, fourth component) of an image.
// Without a threshold every voxel weighs its value in channel 0 (stored / scale - shift, sign
// included); with a threshold t every voxel whose channel-0 value is strictly above t weighs 1,
// so that the mass is the volume above t. Weights summing to zero give a NaN centre; an image
// that cannot be summed (no memory, a pixel type without evaluation) gives mass 0 and a NaN
// centre. Callers test the mass before they use the centre.
Eigen::Vector4d centerOfMass(const SharedImage& image, std::optional<double> threshold = std::nullopt);

// Merges the signed distances of distances into accumulator, voxel by voxel:
// a := min(|a|, |b|) * sign(min(a, b)). The two images must share size, channels and pixel type.
bool uniteSignedDistances(SharedImage& accumulator, const SharedImage& distances);

// Sets every element of image to value (stored through the image's shift and scale).
bool fillImage(SharedImage& image, double value);

// Writes the values of source into target (same size, channels and pixel type), each stored
// through the target's shift and scale.
bool copyImage(SharedImage& target, const SharedImage& source);

// image := image * mask in values, where mask is an unsigned 8-bit image on the same grid (a
// connected-component mask of 0 and 1, read through its own shift and scale).
bool multiplyByMask(SharedImage& image, const SharedImage& mask);

}
