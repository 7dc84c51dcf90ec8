// Least-squares affine transforms between point sets.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvenor::Math {

// The 4x4 affine matrix A (last row 0 0 0 1) minimising sum_i w_i |A src_i - dst_i|^2, solved by
// column-pivoting QR. Without weights every point weighs 1. residual, when given, receives the
// root mean square distance of the fit. Lists of different lengths, fewer than one point, or
// weights of another length give the identity (and a residual of -1). Degenerate sets (fewer
// than four points, all on a plane) give a finite minimum-norm solution that need not be
// invertible: callers check.
Eigen::Matrix4d fitAffineTransform(const std::vector<Eigen::Vector3d>& src, const std::vector<Eigen::Vector3d>& dst, const std::vector<double>* weights, double* residual);

}
