// The weighted least-squares affine map of a displacement field: A minimises the sum over the
// field's voxels of w(x) |u(x) - A x~|^2, x~ = (x, y, z, 1) the voxel's world position, w the
// weight image read trilinearly at the voxel. Row 3 of A is (0, 0, 0, 1).
#pragma once

#include <Eigen/Core>

#include <optional>

namespace Talvenor {
class SharedImage;
}

namespace Talvenor::RefinementFormulas {

// Empty when the weights cannot be resampled or summed, and when the weighted positions do not
// determine an affine map (a normal matrix that is singular or has a condition number above
// 1e12, for instance no voxel of positive weight): level 4, "AnatomyPlugin.ASImageBasedRefine".
std::optional<Eigen::Matrix4d> fitMatrix(const SharedImage& field, const SharedImage& weights);

}
