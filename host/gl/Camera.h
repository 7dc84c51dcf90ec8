// Orthographic cameras of the offscreen views.
#pragma once

#include <Eigen/Geometry>

#include <cmath>

namespace Talvenor::GL {

// World to eye coordinates for an eye at `center` looking along `direction`.
inline Eigen::Matrix4d lookAlong(const Eigen::Vector3d& center, const Eigen::Vector3d& direction, const Eigen::Vector3d& upHint)
{
	const Eigen::Vector3d f = direction.normalized();
	Eigen::Vector3d up = upHint;
	if (std::abs(f.dot(up.normalized())) > 0.99)
		up = std::abs(f.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
	const Eigen::Vector3d s = f.cross(up).normalized();
	const Eigen::Vector3d u = s.cross(f);
	Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
	view.block<1, 3>(0, 0) = s.transpose();
	view.block<1, 3>(1, 0) = u.transpose();
	view.block<1, 3>(2, 0) = -f.transpose();
	view.block<3, 1>(0, 3) = -view.block<3, 3>(0, 0) * center;
	return view;
}

// Eye to clip coordinates for a box of the given half sizes, centred on the eye (depth both ways).
inline Eigen::Matrix4d orthographic(double halfWidth, double halfHeight, double halfDepth)
{
	Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
	p(0, 0) = 1.0 / halfWidth;
	p(1, 1) = 1.0 / halfHeight;
	p(2, 2) = -1.0 / halfDepth;
	return p;
}

}
