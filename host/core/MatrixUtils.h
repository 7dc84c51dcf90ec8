// Helpers on 4×4 pose matrices.
#pragma once

#include <Eigen/Core>
#include <optional>

namespace Talvenor::MatrixUtils {

// The inverse of a pose matrix, or nothing when it has non-finite entries or no finite inverse.
std::optional<Eigen::Matrix4d> inversePose(const Eigen::Matrix4d& matrix);

// Whether a matrix can serve as a pose: finite, with a finite inverse.
bool isPose(const Eigen::Matrix4d& matrix);

}
