// An oriented plane in 3-D: the points x with normal · x = distance, with a unit normal.
// The homogeneous form ("computer vision normal form") is the 4-vector π = (n, d) with
// π · (x, 1) = 0; it need not be normalised.
#pragma once

#include <Eigen/Core>

namespace Talvenor::Geometry {

class Plane
{
public:
	// The plane z = 0 with normal +z.
	Plane();
	// A plane with the given normal (normalised here) and signed distance from the origin along
	// that unit normal. A zero or non-finite normal is refused (logged); the plane is then invalid.
	Plane(const Eigen::Vector3d& normal, double distance);

	// From π = (n, d): normal n / |n|, distance -d / |n|. An invalid π gives an invalid plane.
	static Plane fromComputerVisionNormalForm(const Eigen::Vector4d& pi);
	// The normalised 4-vector (n, -distance).
	Eigen::Vector4d toComputerVisionNormalForm() const;

	// False after a refused construction: the normal is then zero.
	bool isValid() const;

	const Eigen::Vector3d& normal() const { return m_normal; }
	double distance() const { return m_distance; }

	double signedDistance(const Eigen::Vector3d& point) const;
	// The orthogonal projection of the point onto the plane.
	Eigen::Vector3d project(const Eigen::Vector3d& point) const;
	// The plane moved by the transform (affine, invertible): π' = inverse(M)ᵀ π, renormalised.
	Plane transformed(const Eigen::Matrix4d& matrix) const;

private:
	Eigen::Vector3d m_normal;
	double m_distance = 0.0;
};

}
