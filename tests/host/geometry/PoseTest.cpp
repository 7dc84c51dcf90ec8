/*
 * Exercises the weighted quaternion average and the conversion between Euler angles in degrees and
 * rotation matrices. The average's inputs are built from an axis and an angle in radians, and its
 * results are mostly judged by the angle between rotations, since q and -q turn space alike. Where
 * no average can be formed, the identity is expected. The Euler cases mostly compare matrices
 * instead of angles, because several angle triples can give the same matrix.
 */
#include "host/geometry/Pose.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvenor;

namespace {

Eigen::Quaterniond about(const Eigen::Vector3d& axis, double angle)
{
	// AngleAxisd needs a unit axis, so callers may pass one of any length, such as {1, 2, 3}.
	return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b)
{
	// angularDistance ignores the sign of the quaternions, so a and -a are at distance 0.
	return a.angularDistance(b);
}

}

TEST(PoseQuaternionAverage, EmptyListGivesTheIdentity)
{
	// isApprox compares coefficients, so unlike angleBetween it would reject the negated identity.
	EXPECT_TRUE(Pose::computeQuaternionWeightedAverage({}, {}).isApprox(Eigen::Quaterniond::Identity()));
}

TEST(PoseQuaternionAverage, SingleQuaternionIsReturnedUpToSign)
{
	const Eigen::Quaterniond q = about({1, 2, 3}, 2.5);
	// Here w is cos(1.25), about 0.32, so the negated input has a negative w and the result must
	// come back with its sign flipped.
	for (const Eigen::Quaterniond& input : {q, Eigen::Quaterniond(-q.coeffs())})
	{
		const Eigen::Quaterniond avg = Pose::computeQuaternionWeightedAverage({input}, {1.0});
		EXPECT_NEAR(avg.norm(), 1.0, 1e-12);
		EXPECT_GE(avg.w(), 0.0);
		EXPECT_LT(angleBetween(avg, q), 1e-9);
	}
}

TEST(PoseQuaternionAverage, OppositeSignsDescribeTheSameRotation)
{
	const Eigen::Vector3d axis(0, 0, 1);
	const Eigen::Quaterniond a = about(axis, 0.2);
	const Eigen::Quaterniond b = about(axis, 0.6);
	// Adding the coefficients directly would nearly cancel a against -b and end half a turn away
	// from 0.4; the outer products q q^T do not depend on the sign.
	const Eigen::Quaterniond avg = Pose::computeQuaternionWeightedAverage({a, Eigen::Quaterniond(-b.coeffs())}, {0.5, 0.5});
	EXPECT_LT(angleBetween(avg, about(axis, 0.4)), 1e-9);
}

TEST(PoseQuaternionAverage, WeightsPullTowardsTheHeavierRotation)
{
	const Eigen::Vector3d axis(1, 0, 0);
	const Eigen::Quaterniond a = about(axis, 0.0);
	const Eigen::Quaterniond b = about(axis, 1.0);
	const Eigen::Quaterniond avg = Pose::computeQuaternionWeightedAverage({a, b}, {1.0, 3.0});
	const Eigen::AngleAxisd aa(avg);
	EXPECT_LT((aa.axis() - axis).norm(), 1e-9);
	// Both quaternions lie in the plane spanned by (axis, 0) and the identity, where the largest
	// eigenvector of w1 q1 q1^T + w2 q2 q2^T has the closed form below (the angle 0.5 for equal weights).
	const double expected = std::atan2(3.0 * std::sin(1.0), 1.0 + 3.0 * std::cos(1.0));
	// This is atan2(2.524, 2.621), about 0.767, slightly more than the 0.75 that averaging the
	// angles by weight would give.
	EXPECT_NEAR(aa.angle(), expected, 1e-9);
}

TEST(PoseQuaternionAverage, MismatchedWeightsAreRefused)
{
	Log::CaptureSink capture;
	const Eigen::Quaterniond q = about({0, 1, 0}, 1.0);
	EXPECT_TRUE(Pose::computeQuaternionWeightedAverage({q, q}, {1.0}).isApprox(Eigen::Quaterniond::Identity()));
	EXPECT_TRUE(Pose::computeQuaternionWeightedAverage({q}, {1.0, 1.0}).isApprox(Eigen::Quaterniond::Identity()));
	// One error for each of the two calls, too few weights and too many; the sink has to exist
	// before them.
	EXPECT_EQ(capture.count(Log::Error), 2);
}

TEST(PoseQuaternionAverage, NoPositiveWeightGivesTheIdentity)
{
	const Eigen::Quaterniond q = about({0, 1, 0}, 1.0);
	// The list lengths match here, but zero weights leave a zero matrix, which favours no
	// rotation.
	EXPECT_TRUE(Pose::computeQuaternionWeightedAverage({q, q}, {0.0, 0.0}).isApprox(Eigen::Quaterniond::Identity()));
}

// Angles across the ranges, both gimbal-lock poles and the boundaries of a and c.
TEST(PoseEuler, MatrixRoundTripsThroughAnglesEverywhere)
{
	const std::vector<Eigen::Vector3d> cases = {
		{0, 0, 0}, {5, -3, 8}, {170, 80, -170}, {-179, -89, 179}, {180, 0, 180}, {30, 90, 0}, {30, -90, 40}, {0, 90, 75}, {-45, 45, -45}};
	for (const Eigen::Vector3d& angles : cases)
	{
		const Eigen::Matrix3d r = Pose::eulerToMat(angles);
		const Eigen::Vector3d back = Pose::matToEuler(r);
		// At b = 90 or -90 only a combination of a and c is determined, so the angles may come
		// back different while the matrix must not.
		EXPECT_TRUE(Pose::eulerToMat(back).isApprox(r, 1e-12)) << angles.transpose();
		EXPECT_LE(std::abs(back.y()), 90.0 + 1e-9);
	}
}

TEST(PoseEuler, ConventionIsXThenYThenZInDegrees)
{
	// Away from the poles the angles themselves come back.
	const Eigen::Vector3d angles(5, -3, 8);
	EXPECT_TRUE(Pose::matToEuler(Pose::eulerToMat(angles)).isApprox(angles, 1e-12));

	const auto rx = Eigen::AngleAxisd(5 * EIGEN_PI / 180, Eigen::Vector3d::UnitX()).toRotationMatrix();
	const auto ry = Eigen::AngleAxisd(-3 * EIGEN_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
	const auto rz = Eigen::AngleAxisd(8 * EIGEN_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	// With column vectors the rightmost factor acts first, hence X, then Y, then Z about fixed
	// axes.
	EXPECT_TRUE(Pose::eulerToMat(angles).isApprox(rz * ry * rx, 1e-14));
	// A quarter turn about X maps Y onto Z.
	EXPECT_TRUE((Pose::eulerToMat({90, 0, 0}) * Eigen::Vector3d::UnitY()).isApprox(Eigen::Vector3d::UnitZ(), 1e-14));
}
