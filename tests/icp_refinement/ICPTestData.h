// Point sets for the ICP tests: a seeded sample of an asymmetric closed surface (an ellipsoid
// with a bump, so that no rotation maps it onto itself), transforms of each model's class, and
// helpers to build class lists and compare matrices.
#pragma once

#include "icp_refinement/ICPPoints.h"
#include "host/core/Random.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Talvenor::ICPTest {

using ASCRegistrationMethods::ICPUtils::DeformationModel;
using ASCRegistrationMethods::ICPUtils::PointsWithMetadata;

// A point on the surface for the direction (theta, phi): semi-axes 30, 20, 15 mm, a bump of 8 mm
// around (1, 1, 1) and a gentle twist.
inline Eigen::Vector3d surfacePoint(double theta, double phi)
{
	const Eigen::Vector3d u(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
	const double bump = 8.0 * std::exp(-6.0 * (u - Eigen::Vector3d(1, 1, 1).normalized()).squaredNorm());
	const double radius = 1.0 + 0.15 * u.x() * u.y() + bump / 20.0;
	return Eigen::Vector3d(30.0 * u.x(), 20.0 * u.y() + 3.0 * u.x() * u.x(), 15.0 * u.z()) * radius;
}

// n points spread uniformly over the directions of the unit sphere, reproducible by seed.
inline std::vector<Eigen::Vector3d> surfaceSample(int n, std::uint64_t seed)
{
	Random::Generator generator(seed);
	std::vector<Eigen::Vector3d> points;
	points.reserve(static_cast<std::size_t>(n));
	for (int i = 0; i < n; ++i)
	{
		const double z = generator.uniformDouble(-1.0, 1.0);
		const double phi = generator.uniformDouble(0.0, 2.0 * std::numbers::pi);
		points.push_back(surfacePoint(std::acos(z), phi));
	}
	return points;
}

inline std::vector<Eigen::Vector3d> transformed(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector3d> out;
	out.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		out.push_back(m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>());
	return out;
}

inline Eigen::Matrix4d affine(const Eigen::Matrix3d& linear, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = linear;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

// One transform of each model's class: a shift; 15 degrees about (1, 1, 0); scale 1.1;
// diag(1.2, 1/1.2, 1) rotated by 20 degrees; a shear of 0.1. All but the shift also move.
inline Eigen::Matrix4d modelTransform(DeformationModel model)
{
	const Eigen::Vector3d shift(5.0, -3.0, 2.0);
	const Eigen::Matrix3d rotation = Eigen::AngleAxisd(15.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	switch (model)
	{
	case DeformationModel::Translation: return affine(Eigen::Matrix3d::Identity(), shift);
	case DeformationModel::Rigid: return affine(rotation, shift);
	case DeformationModel::RigidScaling: return affine(1.1 * rotation, shift);
	case DeformationModel::VolumePreserving:
	{
		const Eigen::Matrix3d r = Eigen::AngleAxisd(20.0 * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		return affine(r * Eigen::Vector3d(1.2, 1.0 / 1.2, 1.0).asDiagonal() * r.transpose(), shift);
	}
	case DeformationModel::FullAffine:
	{
		Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
		shear(0, 1) = 0.1;
		return affine(shear, shift);
	}
	}
	return Eigen::Matrix4d::Identity();
}

inline const char* modelName(DeformationModel model)
{
	static const char* names[] = {"Translation", "Rigid", "RigidScaling", "VolumePreserving", "FullAffine"};
	return names[static_cast<int>(model)];
}

inline constexpr DeformationModel allModels[] = {DeformationModel::Translation, DeformationModel::Rigid, DeformationModel::RigidScaling,
												 DeformationModel::VolumePreserving, DeformationModel::FullAffine};

inline PointsWithMetadata makeClass(std::vector<Eigen::Vector3d> points, const std::string& key = "surface", const std::string& identifier = "Liver")
{
	return PointsWithMetadata(AnatomyPlugin::ContentType::PointClouds, identifier, key, std::move(points));
}

// Rotation angle in degrees and translation length of the residual transform found * truth^-1.
struct PoseError
{
	double degrees = 0.0;
	double millimetres = 0.0;
};

inline PoseError poseError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Eigen::Matrix4d e = found * truth.inverse();
	const Eigen::Matrix3d r = e.topLeftCorner<3, 3>();
	const double c = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
	return {std::acos(c) * 180.0 / std::numbers::pi, e.topRightCorner<3, 1>().norm()};
}

}
