// The triangle tree's nearest distances against a scan of every triangle, with and without hints
// and bounds, over a mesh with degenerate and invalid faces, and over flat, long and round
// surfaces turned obliquely and placed far from the origin.
#include "ProcessingTestSupport.h"

#include "host/core/Random.h"
#include "host/processing/TriangleDistance.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Talvenor {
namespace {

double squaredDistanceByBruteForce(const Eigen::Vector3d& p, const std::vector<Eigen::Vector3d>& v, const std::vector<Eigen::Vector3i>& faces)
{
	double best = std::numeric_limits<double>::infinity();
	for (const Eigen::Vector3i& f : faces)
		if ((f.array() >= 0).all() && (f.array() < int(v.size())).all())
			best = std::min(best, Processing::TriangleDistance::squaredDistanceToTriangle(p, v[f[0]], v[f[1]], v[f[2]]));
	return best;
}

// Each region of a triangle against a hand-computed distance: corners, edges, face, and the
// degenerate triangles (a segment, a point).
TEST(TriangleDistance, RegionsOfOneTriangle)
{
	const Eigen::Vector3d a(0, 0, 0), b(4, 0, 0), c(0, 3, 0);
	struct Case
	{
		const char* what;
		Eigen::Vector3d p, a, b, c;
		double squared;
	};
	const Case cases[] = {
		{"above the face", {1, 1, 2}, a, b, c, 4.0},
		{"beyond corner a", {-1, -1, 1}, a, b, c, 3.0},
		{"beyond corner b", {6, -1, 0}, a, b, c, 5.0},
		{"beyond corner c", {0, 5, 1}, a, b, c, 5.0},
		{"beside edge ab", {2, -2, 1}, a, b, c, 5.0},
		{"beside edge ca", {-3, 1, 0}, a, b, c, 9.0},
		{"beside edge bc", {4, 3, 0}, a, b, c, 144.0 / 25.0},
		{"on the face", {1, 1, 0}, a, b, c, 0.0},
		{"a segment", {1, 1, 0}, a, b, Eigen::Vector3d(2, 0, 0), 1.0},
		{"a point", {1, 2, 2}, a, a, a, 9.0},
	};
	for (const Case& k : cases)
	{
		EXPECT_NEAR(Processing::TriangleDistance::squaredDistanceToTriangle(k.p, k.a, k.b, k.c), k.squared, 1e-12) << k.what;
		// The nearest point is that far, and on the triangle: its own distance to it is zero.
		const Eigen::Vector3d q = Processing::TriangleDistance::closestPointOnTriangle(k.p, k.a, k.b, k.c);
		EXPECT_NEAR((k.p - q).squaredNorm(), k.squared, 1e-12) << k.what;
		EXPECT_NEAR(Processing::TriangleDistance::squaredDistanceToTriangle(q, k.a, k.b, k.c), 0.0, 1e-24) << k.what;
	}
}

TEST(TriangleDistance, MatchesAScanOfEveryTriangle)
{
	auto mesh = ProcessingTest::makeEllipsoid(9, 6, 4, 20, 40);
	std::vector<Eigen::Vector3d> vertices = mesh->vertices();
	std::vector<Eigen::Vector3i> faces = mesh->faces();
	// A sliver, a collapsed triangle and faces naming missing vertices, which are left out.
	vertices.push_back({12, 0, 0});
	vertices.push_back({12, 0, 1e-12});
	faces.emplace_back(int(vertices.size()) - 1, int(vertices.size()) - 2, 0);
	faces.emplace_back(int(vertices.size()) - 1, int(vertices.size()) - 1, int(vertices.size()) - 1);
	const int valid = int(faces.size());
	faces.emplace_back(0, 1, int(vertices.size()));
	faces.emplace_back(-1, 1, 2);
	const Processing::TriangleDistance tree(vertices, faces);
	EXPECT_EQ(tree.size(), valid);

	Random::Generator random(4);
	int hint = -1;
	Eigen::Vector3d previous = Eigen::Vector3d::Zero();
	for (int i = 0; i < 3000; ++i)
	{
		// Points far and near, and runs of neighbouring points as a row of voxels gives.
		const Eigen::Vector3d p = i % 3 == 0 ? Eigen::Vector3d(random.uniformDouble(-20, 20), random.uniformDouble(-20, 20), random.uniformDouble(-20, 20))
											 : Eigen::Vector3d(previous + Eigen::Vector3d(0.5, 0.0, 0.0));
		previous = p;
		const double expected = squaredDistanceByBruteForce(p, vertices, faces);
		int fresh = -1;
		EXPECT_NEAR(tree.squaredDistance(p, fresh), expected, 1e-9 * (1 + expected)) << p.transpose();
		EXPECT_NEAR(tree.squaredDistance(p, hint), expected, 1e-9 * (1 + expected)) << p.transpose();
		// The hint names a nearest triangle afterwards.
		ASSERT_GE(hint, 0);
		// The nearest point is that far; its normal is of unit length (zero for the collapsed
		// triangle).
		int nearestHint = -1;
		const Processing::TriangleDistance::Nearest nearest = tree.nearest(p, nearestHint);
		EXPECT_NEAR(nearest.squaredDistance, expected, 1e-9 * (1 + expected));
		EXPECT_NEAR((p - nearest.point).squaredNorm(), expected, 1e-9 * (1 + expected)) << p.transpose();
		EXPECT_TRUE(nearest.normal.isZero() || std::abs(nearest.normal.norm() - 1.0) < 1e-12);
		// A bound below the answer gives the bound back and leaves the hint alone; one above it the
		// answer.
		int held = hint;
		if (expected > 1e-6)
		{
			EXPECT_EQ(tree.squaredDistance(p, held, 0.5 * expected), 0.5 * expected);
			EXPECT_EQ(held, hint);
		}
		EXPECT_NEAR(tree.squaredDistance(p, held, 2.0 * expected + 1.0), expected, 1e-9 * (1 + expected));
	}
}

// On a mesh of well-shaped triangles the nearest point lies on the mesh, and where it lies inside
// its triangle the way from it to the query is along that triangle's normal.
TEST(TriangleDistance, NearestPointsLieOnTheMesh)
{
	auto mesh = ProcessingTest::makeEllipsoid(9, 6, 4, 20, 40);
	const Processing::TriangleDistance tree(mesh->vertices(), mesh->faces());
	Random::Generator random(7);
	int hint = -1;
	int alongNormal = 0;
	for (int i = 0; i < 1000; ++i)
	{
		const Eigen::Vector3d p(random.uniformDouble(-12, 12), random.uniformDouble(-12, 12), random.uniformDouble(-12, 12));
		const Processing::TriangleDistance::Nearest nearest = tree.nearest(p, hint);
		EXPECT_LT(squaredDistanceByBruteForce(nearest.point, mesh->vertices(), mesh->faces()), 1e-20 * (1 + nearest.point.squaredNorm())) << p.transpose();
		const Eigen::Vector3d away = p - nearest.point;
		const double off = away.cross(nearest.normal).norm();
		if (off < 1e-9 * (1 + away.norm()))
			++alongNormal;
	}
	// Many queries of a fine mesh end inside a triangle (a third here), not on an edge or corner.
	EXPECT_GT(alongNormal, 250);
}

// A closed box of the given half sides, each face cut into `cells` x `cells` squares of two
// triangles: its faces lie in planes, and its long sides in long thin strips.
std::pair<std::vector<Eigen::Vector3d>, std::vector<Eigen::Vector3i>> boxSurface(const Eigen::Vector3d& half, int cells)
{
	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	for (int axis = 0; axis < 3; ++axis)
		for (const double side : {-1.0, 1.0})
		{
			const int u = (axis + 1) % 3, v = (axis + 2) % 3;
			const int first = int(vertices.size());
			for (int i = 0; i <= cells; ++i)
				for (int j = 0; j <= cells; ++j)
				{
					Eigen::Vector3d p;
					p[axis] = side * half[axis];
					p[u] = half[u] * (2.0 * i / cells - 1.0);
					p[v] = half[v] * (2.0 * j / cells - 1.0);
					vertices.push_back(p);
				}
			const auto at = [&](int i, int j) { return first + i * (cells + 1) + j; };
			for (int i = 0; i < cells; ++i)
				for (int j = 0; j < cells; ++j)
				{
					faces.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
					faces.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
				}
		}
	return {vertices, faces};
}

// The tree keeps its boxes along the surface's own axes and starts from a hint's leaf when the
// hint is near: a plate, a cube, a long box and an ellipsoid, each turned about a drawn axis and
// shifted by up to 10 km, are queried on the surface, near it and far from it, with no hint, the
// previous query's triangle and a drawn one; every answer is the scan's.
TEST(TriangleDistance, TurnedSurfacesFarFromTheOriginMatchTheScan)
{
	struct Shape
	{
		std::string what;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
	};
	std::vector<Shape> shapes;
	for (const auto& [what, half, cells] : {std::tuple<const char*, Eigen::Vector3d, int>{"a plate", {25, 18, 2.5}, 8},
			 {"a cube", {10, 10, 10}, 6}, {"a long box", {60, 4, 3}, 5}})
	{
		auto [vertices, faces] = boxSurface(half, cells);
		shapes.push_back({what, vertices, faces});
	}
	{
		auto ellipsoid = ProcessingTest::makeEllipsoid(20, 12, 5, 16, 32);
		shapes.push_back({"an ellipsoid", ellipsoid->vertices(), ellipsoid->faces()});
	}
	Random::Generator random(66);
	for (const Shape& shape : shapes)
		for (int draw = 0; draw < 3; ++draw)
		{
			const Eigen::Vector3d axis = Eigen::Vector3d(random.normal(), random.normal(), random.normal()).normalized();
			const Eigen::Matrix3d turn = Eigen::AngleAxisd(random.uniformDouble(0.3, 3.0), axis).toRotationMatrix();
			const double reach = draw == 0 ? 0.0 : draw == 1 ? 100.0 : 1e4;
			const Eigen::Vector3d shift(random.uniformDouble(-reach, reach), random.uniformDouble(-reach, reach), random.uniformDouble(-reach, reach));
			std::vector<Eigen::Vector3d> vertices;
			for (const Eigen::Vector3d& v : shape.vertices)
				vertices.push_back(turn * v + shift);
			const Processing::TriangleDistance tree(vertices, shape.faces);
			ASSERT_EQ(tree.size(), int(shape.faces.size()));
			int chained = -1;
			for (int i = 0; i < 400; ++i)
			{
				// A point of a drawn triangle, moved off it by up to 0.05, 3 or 60.
				const Eigen::Vector3i& f = shape.faces[std::size_t(random.uniformInt(std::uint64_t(shape.faces.size())))];
				double s = random.uniformDouble(), t = random.uniformDouble();
				if (s + t > 1.0)
				{
					s = 1.0 - s;
					t = 1.0 - t;
				}
				const Eigen::Vector3d on = vertices[std::size_t(f[0])] + s * (vertices[std::size_t(f[1])] - vertices[std::size_t(f[0])]) +
					t * (vertices[std::size_t(f[2])] - vertices[std::size_t(f[0])]);
				const double off = i % 3 == 0 ? 0.05 : i % 3 == 1 ? 3.0 : 60.0;
				const Eigen::Vector3d p = on + off * Eigen::Vector3d(random.uniformDouble(-1, 1), random.uniformDouble(-1, 1), random.uniformDouble(-1, 1));
				const double expected = squaredDistanceByBruteForce(p, vertices, shape.faces);
				const double tolerance = 1e-12 * (1.0 + expected);
				SCOPED_TRACE(shape.what + ", draw " + std::to_string(draw) + ", query " + std::to_string(i));
				int none = -1;
				EXPECT_NEAR(tree.squaredDistance(p, none), expected, tolerance);
				EXPECT_NEAR(tree.squaredDistance(p, chained), expected, tolerance);
				int drawn = int(random.uniformInt(std::uint64_t(tree.size())));
				EXPECT_NEAR(tree.nearest(p, drawn).squaredDistance, expected, tolerance);
				// The hint written back names a triangle at that distance.
				int again = drawn;
				EXPECT_NEAR(tree.squaredDistance(p, again, expected * (1.0 + 1e-9) + 1e-300), expected, tolerance);
				EXPECT_EQ(again, drawn);
			}
		}
}

TEST(TriangleDistance, WithoutTrianglesEveryQueryGetsItsBound)
{
	const Processing::TriangleDistance empty({{0, 0, 0}}, {{0, 1, 2}});
	EXPECT_EQ(empty.size(), 0);
	int hint = 3;
	EXPECT_EQ(empty.squaredDistance({1, 2, 3}, hint, 7.0), 7.0);
	EXPECT_EQ(empty.squaredDistance({1, 2, 3}, hint), std::numeric_limits<double>::infinity());
	const Processing::TriangleDistance::Nearest nearest = empty.nearest({1, 2, 3}, hint);
	EXPECT_EQ(nearest.point, Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(nearest.normal.isZero());
	EXPECT_FALSE(std::isfinite(nearest.squaredDistance));
}

}
}
