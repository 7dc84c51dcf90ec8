/*
 * Stateless rotation helpers: an average of quaternions taken from an eigenvector, and conversions
 * between matrices and Euler angles in degrees. The two Euler functions must keep the same axis
 * order, since each inverts the other.
 */
#include "host/geometry/Pose.h"

#include "host/core/Log.h"

#include <Eigen/Eigenvalues>

#include <cmath>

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
		// The outer product is the same for q and -q, so opposite signs add up instead of
		// cancelling.
		accumulated += weights[i] * q * q.transpose();
	}
	// One NaN or infinite entry spreads into the sum, so a single check before the solver covers
	// all inputs.
	if (!accumulated.allFinite())
	{
		Log::error("Core.Pose", "computeQuaternionWeightedAverage: non-finite quaternions or weights");
		return Eigen::Quaterniond::Identity();
	}

	Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(accumulated);
	// Eigenvalues come in increasing order; the last one is the largest.
	if (solver.info() != Eigen::Success || !(solver.eigenvalues()(3) > 0.0))
		return Eigen::Quaterniond::Identity();
	// An eigenvector's sign is arbitrary, so w, stored last by coeffs(), is made non-negative. The
	// Quaterniond constructor takes w first, hence the reordering below.
	Eigen::Vector4d average = solver.eigenvectors().col(3).normalized();
	if (average(3) < 0.0)
		average = -average;
	return Eigen::Quaterniond(average(3), average(0), average(1), average(2));
}

Eigen::Vector3d matToEuler(const Eigen::Matrix3d& r)
{
	constexpr double toDegrees = 180.0 / EIGEN_PI;
	// The first column holds cos c · cos b and sin c · cos b, so this is |cos b|. Being
	// non-negative, it keeps b within ±90 degrees.
	const double cosB = std::hypot(r(0, 0), r(1, 0));
	const double b = std::atan2(-r(2, 0), cosB);
	if (cosB < 1e-12)
	{
		// Gimbal lock: with c = 0 the matrix is Ry(b) * Rx(a), whose middle row is (0, cos a, -sin a).
		return Eigen::Vector3d(std::atan2(-r(1, 2), r(1, 1)), b, 0.0) * toDegrees;
	}
	return Eigen::Vector3d(std::atan2(r(2, 1), r(2, 2)), b, std::atan2(r(1, 0), r(0, 0))) * toDegrees;
}

Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& anglesDegrees)
{
	const Eigen::Vector3d a = anglesDegrees * (EIGEN_PI / 180.0);
	// The rightmost factor acts first; (0, 0, 90) turns +X into +Y.
	return (Eigen::AngleAxisd(a.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a.y(), Eigen::Vector3d::UnitY())
			* Eigen::AngleAxisd(a.x(), Eigen::Vector3d::UnitX()))
		.toRotationMatrix();
}

}
