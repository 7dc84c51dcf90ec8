// Small helpers the model tests share: homogeneous transforms built from their parts, the
// points at which two mappings are compared, and a point written as text.
#pragma once

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace ModelTest {

using Strings = std::vector<std::string>;

inline constexpr double tol = 1e-12;

inline Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

inline Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double angle)
{
	return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

inline Eigen::Matrix4d similarity(const Eigen::Vector3d& axis, double angle, double scale, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = scale * Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

inline Eigen::Vector3d affine(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return (m * p.homogeneous()).head<3>();
}

// Where two mappings are compared.
inline const std::vector<Eigen::Vector3d> probes = {{0, 0, 0}, {1, 2, 3}, {-4, 0.5, 2}, {7, -7, 1}};

inline std::string text(const Eigen::Vector3d& v)
{
	return fmt::format("({},{},{})", v.x(), v.y(), v.z());
}

}
