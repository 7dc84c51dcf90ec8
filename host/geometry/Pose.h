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

}
