// Closed surfaces whose turns a surface alignment must bring back, or must admit it cannot: boxes
// of few or many triangles, ellipsoids with a knob, octahedra like the sample's vertebral bodies,
// surfaces of revolution with and without a centre of symmetry. Every builder places its surface
// by `pose` (the vertices are world positions).
#pragma once

#include "tests/support/Icosphere.h"

#include "host/geometry/Mesh.h"

#include <Eigen/Core>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace TestSupport {

inline Eigen::Vector3d placed(const Eigen::Matrix4d& pose, const Eigen::Vector3d& p)
{
	return pose.topLeftCorner<3, 3>() * p + pose.topRightCorner<3, 1>();
}

// A box of the given half sides about the origin, each face cut into `cells` x `cells` squares of
// two triangles, wound outwards: 8 vertices and 12 triangles for one cell.
inline std::unique_ptr<Talvenor::Mesh> box(const Eigen::Vector3d& halfSides, const Eigen::Matrix4d& pose, int cells = 1)
{
	std::map<std::tuple<int, int, int>, int> index;
	std::vector<Eigen::Vector3d> vertices;
	const auto vertex = [&](const Eigen::Vector3i& g) {
		const auto key = std::make_tuple(g.x(), g.y(), g.z());
		const auto found = index.find(key);
		if (found != index.end())
			return found->second;
		const Eigen::Vector3d unit = 2.0 * g.cast<double>() / cells - Eigen::Vector3d::Ones();
		vertices.push_back(placed(pose, halfSides.cwiseProduct(unit)));
		index.emplace(key, static_cast<int>(vertices.size()) - 1);
		return static_cast<int>(vertices.size()) - 1;
	};
	std::vector<Eigen::Vector3i> faces;
	for (int axis = 0; axis < 3; ++axis)
		for (int side = 0; side < 2; ++side)
		{
			const int u = (axis + 1) % 3, v = (axis + 2) % 3;
			for (int i = 0; i < cells; ++i)
				for (int j = 0; j < cells; ++j)
				{
					const auto at = [&](int a, int b) {
						Eigen::Vector3i g;
						g[axis] = side * cells;
						g[u] = a;
						g[v] = b;
						return vertex(g);
					};
					const int c00 = at(i, j), c10 = at(i + 1, j), c11 = at(i + 1, j + 1), c01 = at(i, j + 1);
					// (u, v, axis) is right-handed: counter-clockwise in (u, v) faces +axis.
					if (side == 1)
					{
						faces.emplace_back(c00, c10, c11);
						faces.emplace_back(c00, c11, c01);
					}
					else
					{
						faces.emplace_back(c00, c11, c10);
						faces.emplace_back(c00, c01, c11);
					}
				}
		}
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// The octahedron whose corners lie on the axes at the given half sides (the sample's vertebral
// bodies are of 20, 15 and 12 mm).
inline std::unique_ptr<Talvenor::Mesh> octahedron(const Eigen::Vector3d& halfSides, const Eigen::Matrix4d& pose)
{
	std::vector<Eigen::Vector3d> vertices;
	for (int axis = 0; axis < 3; ++axis)
		for (double sign : {1.0, -1.0})
		{
			Eigen::Vector3d p = Eigen::Vector3d::Zero();
			p[axis] = sign * halfSides[axis];
			vertices.push_back(placed(pose, p));
		}
	// Corners: 0 +x, 1 -x, 2 +y, 3 -y, 4 +z, 5 -z.
	const std::vector<Eigen::Vector3i> faces = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// An ellipsoid of the given semi-axes (icosphere tessellation) with a smooth knob of `height` mm
// pushed out along the surface normal about the point where the direction `towards` leaves the
// ellipsoid, falling off over `width` mm.
inline std::unique_ptr<Talvenor::Mesh> knobbedEllipsoid(const Eigen::Vector3d& semiAxes, const Eigen::Vector3d& towards, double height, double width,
	const Eigen::Matrix4d& pose, int subdivisions = 5)
{
	auto mesh = icosphere(subdivisions);
	const Eigen::Vector3d d = towards.normalized();
	const Eigen::Vector3d top = d / d.cwiseQuotient(semiAxes).norm();
	mesh->beginUpdate();
	for (int i = 0; i < mesh->numberOfVertices(); ++i)
	{
		const Eigen::Vector3d p = semiAxes.cwiseProduct(mesh->vertex(i));
		const Eigen::Vector3d normal = p.cwiseQuotient(semiAxes.cwiseProduct(semiAxes)).normalized();
		const double reach = (p - top).norm() / width;
		mesh->setVertex(i, placed(pose, p + height * std::exp(-reach * reach) * normal));
	}
	mesh->endUpdate();
	return mesh;
}

// A closed surface of revolution about the local z axis, `segments` around, through the profile
// points (distance from the axis, height), wound outwards when the profile runs clockwise in the
// (distance, height) plane, as from a top pole down the outside. A profile whose first and last
// points lie on the axis closes at those two poles; any other closes on itself (a torus).
inline std::unique_ptr<Talvenor::Mesh> revolved(const std::vector<Eigen::Vector2d>& profile, int segments, const Eigen::Matrix4d& pose)
{
	const int n = static_cast<int>(profile.size());
	const bool poles = profile.front().x() == 0.0 && profile.back().x() == 0.0;
	std::vector<Eigen::Vector3d> vertices;
	const auto around = [&](const Eigen::Vector2d& at, int s) {
		const double phi = 2.0 * M_PI * s / segments;
		return placed(pose, {at.x() * std::cos(phi), at.x() * std::sin(phi), at.y()});
	};
	const int firstRing = poles ? 1 : 0, lastRing = poles ? n - 2 : n - 1;
	if (poles)
		vertices.push_back(placed(pose, {0.0, 0.0, profile.front().y()}));
	for (int i = firstRing; i <= lastRing; ++i)
		for (int s = 0; s < segments; ++s)
			vertices.push_back(around(profile[static_cast<std::size_t>(i)], s));
	const int rings = lastRing - firstRing + 1;
	const int offset = poles ? 1 : 0;
	const auto at = [&](int ring, int s) { return offset + (ring % rings) * segments + (s % segments); };
	std::vector<Eigen::Vector3i> faces;
	for (int ring = 0; ring + 1 < rings || (!poles && ring < rings); ++ring)
		for (int s = 0; s < segments; ++s)
		{
			faces.emplace_back(at(ring, s), at(ring + 1, s), at(ring + 1, s + 1));
			faces.emplace_back(at(ring, s), at(ring + 1, s + 1), at(ring, s + 1));
		}
	if (poles)
	{
		vertices.push_back(placed(pose, {0.0, 0.0, profile.back().y()}));
		const int south = static_cast<int>(vertices.size()) - 1;
		for (int s = 0; s < segments; ++s)
		{
			faces.emplace_back(0, at(0, s), at(0, s + 1));
			faces.emplace_back(south, at(rings - 1, s + 1), at(rings - 1, s));
		}
	}
	auto mesh = std::make_unique<Talvenor::Mesh>();
	mesh->setGeometry(vertices, faces);
	return mesh;
}

// Profiles for revolved(), each with `steps` points along every curve or flat.
// A hemisphere of `radius` on its flat face at height 0, the dome up.
inline std::vector<Eigen::Vector2d> hemisphereProfile(double radius, int steps)
{
	std::vector<Eigen::Vector2d> profile;
	for (int i = 0; i <= steps; ++i)
		profile.emplace_back(radius * std::sin(0.5 * M_PI * i / steps), radius * std::cos(0.5 * M_PI * i / steps));
	for (int i = steps - 1; i >= 0; --i)
		profile.emplace_back(radius * i / steps, 0.0);
	return profile;
}

// A cone of base `radius` on its base at height 0, its tip at `height`.
inline std::vector<Eigen::Vector2d> coneProfile(double radius, double height, int steps)
{
	std::vector<Eigen::Vector2d> profile;
	for (int i = 0; i <= steps; ++i)
		profile.emplace_back(radius * i / steps, height * (1.0 - static_cast<double>(i) / steps));
	for (int i = steps - 1; i >= 0; --i)
		profile.emplace_back(radius * i / steps, 0.0);
	return profile;
}

// A torus whose tube of radius `tube` runs `radius` from the axis, about height 0.
inline std::vector<Eigen::Vector2d> torusProfile(double radius, double tube, int steps)
{
	std::vector<Eigen::Vector2d> profile;
	for (int i = 0; i < steps; ++i)
		profile.emplace_back(radius - tube * std::cos(2.0 * M_PI * i / steps), tube * std::sin(2.0 * M_PI * i / steps));
	return profile;
}

}
