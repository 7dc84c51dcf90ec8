/*
 * Keeps a plane as a unit normal n and a distance d, its points x satisfying n.x = d. Refused
 * input leaves a zero normal, which isValid() detects and transformed() returns unchanged. The
 * four-vector form writes the same plane as n.x + w = 0, hence the sign change in both
 * conversions.
 */
#include "host/geometry/Plane.h"

#include "host/core/Log.h"

#include <Eigen/LU>

#include <cmath>

namespace Talvenor::Geometry {

namespace {

constexpr const char* kPlaneCategory = "Geometry.Plane";

}

Plane::Plane()
	: m_normal(Eigen::Vector3d::UnitZ())
{
}

Plane::Plane(const Eigen::Vector3d& normal, double distance)
	: m_normal(Eigen::Vector3d::Zero())
{
	const double length = normal.norm();
	if (!std::isfinite(length) || length == 0.0 || !std::isfinite(distance))
	{
		Log::error(kPlaneCategory, "Plane needs a finite, non-zero normal and a finite distance");
		return;
	}
	m_normal = normal / length;
	m_distance = distance;
}

Plane Plane::fromComputerVisionNormalForm(const Eigen::Vector4d& pi)
{
	const double length = pi.head<3>().norm();
	if (!std::isfinite(length) || length == 0.0)
		return Plane(Eigen::Vector3d::Zero(), 0.0);
	// The constructor normalises the normal itself, so only w is divided here: (0, 0, 2, -6) gives
	// normal (0, 0, 1) and distance 3.
	return Plane(pi.head<3>(), -pi.w() / length);
}

Eigen::Vector4d Plane::toComputerVisionNormalForm() const
{
	return Eigen::Vector4d(m_normal.x(), m_normal.y(), m_normal.z(), -m_distance);
}

bool Plane::isValid() const
{
	return m_normal.squaredNorm() > 0.0;
}

double Plane::signedDistance(const Eigen::Vector3d& point) const
{
	return m_normal.dot(point) - m_distance;
}

Eigen::Vector3d Plane::project(const Eigen::Vector3d& point) const
{
	return point - signedDistance(point) * m_normal;
}

Plane Plane::transformed(const Eigen::Matrix4d& matrix) const
{
	if (!isValid())
		return *this;
	// Planes map by the inverse transpose of the matrix that maps points: moving the plane z = 3
	// up by 5 turns (0, 0, 1, -3) into (0, 0, 1, -8), so distance 8.
	const Eigen::Vector4d pi = matrix.inverse().transpose() * toComputerVisionNormalForm();
	return fromComputerVisionNormalForm(pi);
}

}
