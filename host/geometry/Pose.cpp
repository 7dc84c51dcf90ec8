#include "host/geometry/Pose.h"

#include "host/core/Log.h"

#include <Eigen/Eigenvalues>

#include <fmt/format.h>

namespace Talvenor::Pose {

Eigen::Quaterniond computeQuaternionWeightedAverage(const std::vector<Eigen::Quaterniond>& quaternions, const std::vector<double>& weights)
{
	if (quaternions.size() != weights.size())
	{
		Log::error("Core.Pose", fmt::format("computeQuaternionWeightedAverage: {} quaternions but {} weights", quaternions.size(), weights.size()));
		return Eigen::Quaterniond::Identity();
	}
	if (quaternions.empty())
		return Eigen::Quaterniond::Identity();

	Eigen::Matrix4d accumulated = Eigen::Matrix4d::Zero();
	for (std::size_t i = 0; i < quaternions.size(); ++i)
	{
		const Eigen::Vector4d q = quaternions[i].coeffs();
		accumulated += weights[i] * q * q.transpose();
	}
	if (!accumulated.allFinite())
	{
		Log::error("Core.Pose", "computeQuaternionWeightedAverage: non-finite quaternions or weights");
		return Eigen::Quaterniond::Identity();
	}

	Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(accumulated);
	// Eigenvalues come in increasing order; the last one is the largest.
	if (solver.info() != Eigen::Success || !(solver.eigenvalues()(3) > 0.0))
		return Eigen::Quaterniond::Identity();
	Eigen::Vector4d average = solver.eigenvectors().col(3).normalized();
	if (average(3) < 0.0)
		average = -average;
	return Eigen::Quaterniond(average(3), average(0), average(1), average(2));
}

}
