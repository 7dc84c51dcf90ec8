// Helpers on 4×4 pose matrices.
#pragma once

#include <Eigen/Core>
#include <optional>

namespace Talvenor::MatrixUtils {

// Whether the last row is (0, 0, 0, 1), up to rounding.
bool isAffine(const Eigen::Matrix4d& matrix);

// The inverse of a pose matrix, or nothing when it has non-finite entries, is not affine or has
// no finite inverse.
std::optional<Eigen::Matrix4d> inversePose(const Eigen::Matrix4d& matrix);

// Whether a matrix can serve as a pose: finite, affine, with a finite inverse.
bool isPose(const Eigen::Matrix4d& matrix);

}
