// Closed-form, unweighted similarity fits between corresponding point sets.
// 3-D: source and target are 3xN matrices, column i of the source corresponding to column i of
// the target. 2-D: two equally long lists of points.
#pragma once

#include "model/ScaledIso3.h"

#include <Eigen/Core>

#include <optional>
#include <utility>
#include <vector>

namespace Talvenor::AnatomyPluginUtils {

// Similarity taking the source points onto the target points in the least-squares sense, with a
// proper rotation (never a reflection). estimateScale: the scale is the ratio of the root-mean-
// square spreads, else exactly 1. useCentroids: both sets are centred and the result is expressed
// about the source centroid, else rotation and scale act about the origin with no translation.
// The result always carries a centre and is always finite: no points, sets of different sizes and
// non-finite coordinates give the identity about the origin; degenerate spreads fall back to the
// centroid translation (with useCentroids) or to scale 1.
ScaledIso3 fitScaledIso3(Eigen::Matrix3Xd source, Eigen::Matrix3Xd target, bool estimateScale, bool useCentroids);

// The same fit over (source, target) pairs.
ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids);

// The same fit, or nothing when it overflows (coordinates near the limit of doubles), so that a
// caller can tell that case from a fit that found the identity. The overflow is logged at level 4
// as by fitScaledIso3; every other case gives what fitScaledIso3 gives.
std::optional<ScaledIso3> fitScaledIso3UnlessOverflowing(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids);

// Result of the 2-D fit: a source point p maps to scale * rotation * p + translation.
struct ScaleAndRotation
{
	Eigen::Matrix2d rotation = Eigen::Matrix2d::Identity();
	float scale = 1.0f;
	Eigen::Vector2d translation = Eigen::Vector2d::Zero();
};

// 2-D similarity fit of source onto target; the rotation is not corrected for reflections.
// Lists of different lengths, empty lists and non-finite coordinates give the identity; a source
// whose points all coincide gives the translation between the centroids.
ScaleAndRotation fitScaleAndRotation(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target);

}
