// Pose helpers of the host.
#pragma once

#include <Eigen/Geometry>

#include <vector>

namespace Talvenor::Pose {

// Weighted average of unit quaternions: the eigenvector of the largest eigenvalue of
// sum_i w_i q_i q_i^T (Markley et al.), so that q and -q count as the same rotation.
// Weights are used as given. Returns a unit quaternion with w >= 0; the identity for an empty
// list, for a weight list of another length (logged at level 4 in "Core.Pose") and when no
// positive weight mass remains.
Eigen::Quaterniond computeQuaternionWeightedAverage(const std::vector<Eigen::Quaterniond>& quaternions, const std::vector<double>& weights);

// Euler angles in degrees, convention XYZ about the fixed axes: R = Rz(c) * Ry(b) * Rx(a), so X
// turns first. matToEuler gives a, c in (-180, 180] and b in [-90, 90]; at b = +-90 (gimbal lock)
// only a - c or a + c is defined and c is set to 0. eulerToMat(matToEuler(R)) gives R back for
// every rotation R. Non-finite input gives non-finite output; callers that apply the result check.
Eigen::Vector3d matToEuler(const Eigen::Matrix3d& rotation);
Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& anglesDegrees);

}
