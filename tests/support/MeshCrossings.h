// Where a line along x crosses a closed surface: how a mesh's inside is drawn on a lattice, row by
// row, without asking the code under test.
#pragma once

#include "host/geometry/Mesh.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <vector>

namespace TestSupport {

struct Triangle
{
	Eigen::Vector3d a, b, c;
};

inline std::vector<Triangle> trianglesOf(const Talvenor::Mesh& mesh)
{
	std::vector<Triangle> out;
	const Eigen::Matrix4d m = mesh.matrixToWorld();
	const auto world = [&](int i) { return Eigen::Vector3d(m.topLeftCorner<3, 3>() * mesh.vertex(i) + m.topRightCorner<3, 1>()); };
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i v = mesh.faceVertices(f);
		out.push_back({world(v[0]), world(v[1]), world(v[2])});
	}
	return out;
}

// The x coordinates where the line {y = y0, z = z0} crosses the surface, sorted.
inline std::vector<double> crossings(const std::vector<Triangle>& triangles, double y0, double z0)
{
	std::vector<double> xs;
	for (const Triangle& t : triangles)
	{
		if ((y0 < t.a.y() && y0 < t.b.y() && y0 < t.c.y()) || (y0 > t.a.y() && y0 > t.b.y() && y0 > t.c.y()) ||
			(z0 < t.a.z() && z0 < t.b.z() && z0 < t.c.z()) || (z0 > t.a.z() && z0 > t.b.z() && z0 > t.c.z()))
			continue;
		const Eigen::Vector2d a(t.a.y(), t.a.z()), b(t.b.y(), t.b.z()), c(t.c.y(), t.c.z()), p(y0, z0);
		const double d = (b - a).x() * (c - a).y() - (b - a).y() * (c - a).x();
		if (std::abs(d) < 1e-14)
			continue;
		const double u = ((p - a).x() * (c - a).y() - (p - a).y() * (c - a).x()) / d;
		const double v = ((b - a).x() * (p - a).y() - (b - a).y() * (p - a).x()) / d;
		if (u < 0 || v < 0 || u + v > 1)
			continue;
		xs.push_back(t.a.x() + u * (t.b.x() - t.a.x()) + v * (t.c.x() - t.a.x()));
	}
	std::sort(xs.begin(), xs.end());
	return xs;
}

}
