// A closed, evenly tessellated unit sphere: an icosahedron whose faces are cut into four, as many
// times as asked, with the new vertices pushed out onto the sphere (12, 42, 162, 642, 2562, ...
// vertices). Faces are wound outwards.
#pragma once

#include "host/geometry/Mesh.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace TestSupport {

inline std::unique_ptr<Talvenor::Mesh> icosphere(int subdivisions)
{
	const double t = (1.0 + std::sqrt(5.0)) / 2.0;
	std::vector<Eigen::Vector3d> vertices = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
											 {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
	for (Eigen::Vector3d& v : vertices)
		v.normalize();
	std::vector<Eigen::Vector3i> faces = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
										  {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
										  {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
	for (int level = 0; level < subdivisions; ++level)
	{
		std::map<std::pair<int, int>, int> middles;
		const auto middle = [&](int a, int b) {
			const std::pair<int, int> key(std::min(a, b), std::max(a, b));
			const auto found = middles.find(key);
			if (found != middles.end())
				return found->second;
			vertices.push_back((vertices[std::size_t(a)] + vertices[std::size_t(b)]).normalized());
			const int index = static_cast<int>(vertices.size()) - 1;
			middles.emplace(key, index);
			return index;
		};
		std::vector<Eigen::Vector3i> finer;
		for (const Eigen::Vector3i& f : faces)
		{
			const int ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
			finer.emplace_back(f[0], ab, ca);
			finer.emplace_back(f[1], bc, ab);
			finer.emplace_back(f[2], ca, bc);
			finer.emplace_back(ab, bc, ca);
		}
		faces = std::move(finer);
	}
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// An ellipsoid of the given semi-axes, placed by `pose` (its vertices are world positions).
inline std::unique_ptr<Talvenor::Mesh> ellipsoid(const Eigen::Vector3d& semiAxes, const Eigen::Matrix4d& pose, int subdivisions = 4)
{
	auto mesh = icosphere(subdivisions);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
		mesh->setVertex(i, pose.topLeftCorner<3, 3>() * semiAxes.cwiseProduct(mesh->vertex(i)) + pose.topRightCorner<3, 1>());
	mesh->endUpdate();
	return mesh;
}

// The ellipsoid (20, 15, 12) of icosphere(3) with one quadrant (x and y positive) pushed out by up
// to 35 % and its top raised by up to 4 mm, smoothly, placed by `pose`: no turn maps it onto itself.
inline std::unique_ptr<Talvenor::Mesh> lopsidedEllipsoid(const Eigen::Matrix4d& pose)
{
	auto mesh = icosphere(3);
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d v = mesh->vertex(i);
		Eigen::Vector3d p = Eigen::Vector3d(20, 15, 12).cwiseProduct(v);
		p.head<2>() *= 1.0 + 0.7 * std::max(0.0, v.x()) * std::max(0.0, v.y());
		p.z() += 4.0 * std::max(0.0, v.z()) * std::max(0.0, v.z());
		mesh->setVertex(i, pose.topLeftCorner<3, 3>() * p + pose.topRightCorner<3, 1>());
	}
	mesh->endUpdate();
	return mesh;
}

}
