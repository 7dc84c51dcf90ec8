// Entry points of the image-based refinement's image math: the distance channel and the
// distance weight, written in place; a field resampled onto another image's grid; the
// weighted-moment sums of the affine fit of a displacement field. Each runs GPU first and on
// the CPU otherwise. What cannot run is refused with a level-4 message (empty category), nothing
// written or marked changed, and a false or empty result; nothing throws.
#pragma once

#include "host/image/ImageMathCore.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <optional>

namespace Talvenor {
class SharedImage;
class SharedImageSet;
}

namespace Talvenor::RefinementFormulas {

// Every selected image of the set, or the one image: d becomes 1 - min(max(d, 0), 4) / 4.
bool assignDistanceChannel(SharedImageSet& distances);
bool assignDistanceChannel(SharedImage& distance);

// d becomes exp(-d / decay) where d - margin > 0, and 1 elsewhere. margin must be finite and
// decay finite and positive.
bool assignDistanceWeight(SharedImage& distance, double margin, double decay);

// target := operand read at the world position of each target voxel (filter 9728 nearest, 9729
// trilinear; indices clamped into the operand). The target keeps its own pixel type; it may not
// have more channels than the operand.
bool resampleInto(SharedImage& target, const SharedImage& operand, ImageMath::MagFilter filter);

// The affine fit's weight image: a single-channel float image on the field's grid and pose
// holding weights resampled trilinearly. Null when the resampling is refused.
std::unique_ptr<SharedImage> resampleWeightsOntoField(const SharedImage& weights, const SharedImage& field);

// The weighted-moment sums over the voxels of a three-channel field and a single-channel weight
// image on the field's grid, with the world coordinates of the field's voxels.
struct WeightedMoments
{
	Eigen::Vector4d homogeneous;   // sum of w*x, w*y, w*z, w
	Eigen::Vector3d squares;       // sum of w*x*x, w*y*y, w*z*z
	Eigen::Vector3d crossProducts; // sum of w*x*y, w*y*z, w*z*x
	std::array<Eigen::Vector4d, 3> field; // per field channel f: sum of w*f*x, w*f*y, w*f*z, w*f
};

// All sums or none: empty when any of them cannot run.
std::optional<WeightedMoments> weightedMoments(const SharedImage& field, const SharedImage& weights);

}
