// Small meshes and images for the processing tests.
#pragma once

#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace Talvenor::ProcessingTest {

// A closed ellipsoid with semi-axes (a, b, c) about the origin, faces wound outwards.
inline std::unique_ptr<Mesh> makeEllipsoid(double a, double b, double c, int rings = 64, int segments = 128)
{
	// Vertex 0 is the north pole, then come rings - 1 rings of segments vertices, and the south
	// pole is last. The defaults give 2 + 63 * 128 = 8066 vertices.
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	vertices.emplace_back(0.0, 0.0, c);
	for (int r = 1; r < rings; ++r)
	{
		const double theta = std::numbers::pi * r / rings;
		for (int s = 0; s < segments; ++s)
		{
			const double phi = 2.0 * std::numbers::pi * s / segments;
			vertices.emplace_back(a * std::sin(theta) * std::cos(phi), b * std::sin(theta) * std::sin(phi), c * std::cos(theta));
		}
	}
	vertices.emplace_back(0.0, 0.0, -c);
	const int south = static_cast<int>(vertices.size()) - 1;
	// The modulo closes the seam: with 128 segments, at(1, 128) is at(1, 0) again, so no vertex is
	// duplicated.
	auto at = [segments](int ring, int s) { return 1 + (ring - 1) * segments + (s % segments); };
	for (int s = 0; s < segments; ++s)
	{
		faces.emplace_back(0, at(1, s), at(1, s + 1));
		for (int r = 1; r < rings - 1; ++r)
		{
			faces.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
			faces.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
		}
		// The ring is walked the other way than at the north pole, to keep the face pointing
		// outwards.
		faces.emplace_back(south, at(rings - 1, s + 1), at(rings - 1, s));
	}
	auto mesh = std::make_unique<Mesh>();
	mesh->setGeometry(std::move(vertices), std::move(faces));
	return mesh;
}

// Signed volume and centroid (in the mesh's own coordinates) of a closed mesh.
inline double meshVolume(const Mesh& mesh)
{
	// Each term is six times the signed volume of the tetrahedron between a face and the origin.
	// Outward winding gives a positive sum, and parts outside the mesh cancel.
	double volume = 0.0;
	for (const auto& f : mesh.faces())
		volume += mesh.vertices()[f[0]].dot(mesh.vertices()[f[1]].cross(mesh.vertices()[f[2]]));
	return volume / 6.0;
}

inline Eigen::Vector3d meshCentroid(const Mesh& mesh)
{
	double volume = 0.0;
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	for (const auto& f : mesh.faces())
	{
		const Eigen::Vector3d& a = mesh.vertices()[f[0]];
		const Eigen::Vector3d& b = mesh.vertices()[f[1]];
		const Eigen::Vector3d& c = mesh.vertices()[f[2]];
		const double v = a.dot(b.cross(c));
		volume += v;
		// A tetrahedron's centroid is the mean of its four corners, the fourth being the origin.
		// The missing factor of six cancels in the final division, which needs a volume other than
		// zero.
		sum += v * (a + b + c) / 4.0;
	}
	return sum / volume;
}

inline double meshArea(const Mesh& mesh)
{
	// Unlike the volume, this needs neither a closed mesh nor consistent winding.
	double area = 0.0;
	for (const auto& f : mesh.faces())
		area += 0.5 * (mesh.vertices()[f[1]] - mesh.vertices()[f[0]]).cross(mesh.vertices()[f[2]] - mesh.vertices()[f[0]]).norm();
	return area;
}

}
