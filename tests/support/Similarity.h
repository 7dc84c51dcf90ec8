// A known similarity about the origin, x -> s R x + t, for tests that move structures by a true
// transform and check where a registration puts them back.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace TestSupport {

struct Similarity
{
	Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
	double s = 1.0;
	Eigen::Vector3d t = Eigen::Vector3d::Zero();

	Eigen::Vector3d operator()(const Eigen::Vector3d& x) const { return s * r * x + t; }
	// The image of the plane n.x + d = 0, as (n', d') with n' turned but not scaled.
	Eigen::Vector4d plane(const Eigen::Vector4d& p) const
	{
		const Eigen::Vector3d n = r * p.head<3>();
		const Eigen::Vector3d image = (*this)(-p[3] * p.head<3>() / p.head<3>().squaredNorm());
		Eigen::Vector4d out;
		out << n, -n.dot(image);
		return out;
	}
	Similarity inverse() const { return {r.transpose(), 1.0 / s, -(1.0 / s) * r.transpose() * t}; }
};

// A turn by `degrees` about `axis` through `centre`, then a shift, as a frame.
inline Eigen::Matrix4d turn(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& centre, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero())
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = centre + shift - m.topLeftCorner<3, 3>() * centre;
	return m;
}

// The similarity of a frame that is one (a uniform scale times a rotation, then a translation).
inline Similarity similarityOf(const Eigen::Matrix4d& m)
{
	Similarity similarity;
	similarity.s = std::cbrt(m.topLeftCorner<3, 3>().determinant());
	similarity.r = m.topLeftCorner<3, 3>() / similarity.s;
	similarity.t = m.topRightCorner<3, 1>();
	return similarity;
}

}
