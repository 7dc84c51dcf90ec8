// Small meshes that many tests build their collections from.
#pragma once

#include "host/geometry/Mesh.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <vector>

namespace TestSupport {

// An open mesh of one triangle with its right angle at `offset`, in the z = offset.z plane.
inline std::unique_ptr<Talvenor::Mesh> triangle(const Eigen::Vector3d& offset = Eigen::Vector3d::Zero())
{
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->addVertex(offset);
	mesh->addVertex(offset + Eigen::Vector3d(1, 0, 0));
	mesh->addVertex(offset + Eigen::Vector3d(0, 1, 0));
	mesh->addFace({0, 1, 2});
	return mesh;
}

}

namespace TestSupport {

// A closed sphere of latitude rings and longitude segments (2 · segments · (rings − 1)
// triangles), faces wound outwards.
inline std::unique_ptr<Talvenor::Mesh> sphere(const Eigen::Vector3d& centre, double radius, int rings, int segments)
{
	const double pi = 3.14159265358979323846;
	std::vector<Eigen::Vector3d> vertices{centre + Eigen::Vector3d(0, 0, radius)};
	for (int r = 1; r < rings; ++r)
	{
		const double theta = pi * r / rings;
		for (int s = 0; s < segments; ++s)
		{
			const double phi = 2 * pi * s / segments;
			vertices.push_back(centre + radius * Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
		}
	}
	vertices.push_back(centre - Eigen::Vector3d(0, 0, radius));
	const int south = static_cast<int>(vertices.size()) - 1;
	const auto at = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
	std::vector<Eigen::Vector3i> faces;
	for (int s = 0; s < segments; ++s)
	{
		faces.emplace_back(0, at(1, s), at(1, s + 1));
		faces.emplace_back(south, at(rings - 1, s + 1), at(rings - 1, s));
	}
	for (int r = 1; r + 1 < rings; ++r)
		for (int s = 0; s < segments; ++s)
		{
			faces.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
			faces.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
		}
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

}
