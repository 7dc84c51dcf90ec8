// The triangle tree's nearest distances against a scan of every triangle, with and without hints
// and bounds, over a mesh with degenerate and invalid faces, and over flat, long and round
// surfaces turned obliquely and placed far from the origin.
#include "ProcessingTestSupport.h"

#include "host/core/Random.h"
#include "host/processing/TriangleDistance.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <cstring>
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

// A digest of the bits of numbers and indices, in the order given.
struct Digest
{
	std::uint64_t value = 14695981039346656037ull;
	void add(std::uint64_t bits)
	{
		for (int k = 0; k < 8; ++k)
		{
			value ^= (bits >> (8 * k)) & 0xffu;
			value *= 1099511628211ull;
		}
	}
	void add(double x)
	{
		std::uint64_t bits;
		std::memcpy(&bits, &x, sizeof bits);
		add(bits);
	}
	void add(int i) { add(static_cast<std::uint64_t>(static_cast<std::int64_t>(i))); }
	void add(const Eigen::Vector3d& v)
	{
		for (int k = 0; k < 3; ++k)
			add(v[k]);
	}
};

// The answers of the search, bit for bit, and which triangle it names among triangles exactly as
// near, are part of what the registration computes from: a faster search must give the same ones.
// Each mesh (fine, coarse, a thin plate, an open one) is queried, with a seeded generator, at
// points where faces tie (along a vertex's normal, on an edge's midpoint pushed out, on the
// plate's middle plane between its two sides), near and far from the surface, along rows of
// voxels chaining their hints as the distance volume does, with drawn hints and with bounds; the
// digest of every distance, hint, nearest point and normal is the one the plain search gave.
TEST(TriangleDistance, AnswersAndTiesAreThePlainSearchs)
{
	struct Shape
	{
		std::string what;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
		std::uint64_t digest;
	};
	std::vector<Shape> shapes;
	{
		auto fine = ProcessingTest::makeEllipsoid(24, 20, 16, 80, 160);
		shapes.push_back({"a fine ellipsoid", fine->vertices(), fine->faces(), 0});
		auto coarse = ProcessingTest::makeEllipsoid(9, 6, 4, 6, 10);
		shapes.push_back({"a coarse ellipsoid", coarse->vertices(), coarse->faces(), 0});
		auto [vertices, faces] = boxSurface({20, 15, 0.25}, 12);
		shapes.push_back({"a thin plate", vertices, faces, 0});
		// An ellipsoid without the faces of its upper cap: open, with a rim.
		auto open = ProcessingTest::makeEllipsoid(12, 10, 8, 24, 48);
		std::vector<Eigen::Vector3i> kept;
		for (const Eigen::Vector3i& f : open->faces())
			if (!(open->vertices()[std::size_t(f[0])].z() > 5.0 && open->vertices()[std::size_t(f[1])].z() > 5.0 && open->vertices()[std::size_t(f[2])].z() > 5.0))
				kept.push_back(f);
		shapes.push_back({"an open ellipsoid", open->vertices(), kept, 0});
	}
	const std::uint64_t expected[] = {13133526604378100204ull, 6548881565017954624ull, 12102325065199011465ull, 2991074021018514143ull};
	Random::Generator random(2027);
	for (std::size_t s = 0; s < shapes.size(); ++s)
	{
		const Shape& shape = shapes[s];
		SCOPED_TRACE(shape.what);
		const Processing::TriangleDistance tree(shape.vertices, shape.faces);
		Digest digest;
		const auto at = [&](int i) -> const Eigen::Vector3d& { return shape.vertices[std::size_t(i)]; };
		int chained = -1;
		const auto query = [&](const Eigen::Vector3d& p) {
			int none = -1;
			digest.add(tree.squaredDistance(p, none));
			digest.add(none);
			digest.add(tree.squaredDistance(p, chained));
			digest.add(chained);
			int drawn = int(random.uniformInt(std::uint64_t(tree.size())));
			const Processing::TriangleDistance::Nearest nearest = tree.nearest(p, drawn);
			digest.add(nearest.squaredDistance);
			digest.add(drawn);
			digest.add(nearest.point);
			digest.add(nearest.normal);
			// A bound of the answer itself, and one a little above it.
			int bounded = drawn;
			digest.add(tree.squaredDistance(p, bounded, nearest.squaredDistance));
			digest.add(bounded);
			bounded = -1;
			digest.add(tree.squaredDistance(p, bounded, 1.5 * nearest.squaredDistance + 1e-3));
			digest.add(bounded);
		};
		for (int i = 0; i < 600; ++i)
		{
			const Eigen::Vector3i& f = shape.faces[std::size_t(random.uniformInt(std::uint64_t(shape.faces.size())))];
			const Eigen::Vector3d normal = (at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0])).normalized();
			const double off = random.uniformDouble(-3.0, 3.0);
			switch (i % 6)
			{
			case 0:  // along a face's normal from one of its corners: the faces about it tie
				query(at(f[0]) + off * normal);
				break;
			case 1:  // from an edge's midpoint: the two faces beside it tie
				query(0.5 * (at(f[0]) + at(f[1])) + off * normal);
				break;
			case 2:  // on the middle plane, between a thin shape's two sides
				query(Eigen::Vector3d(at(f[0]).x(), at(f[0]).y(), 0.0));
				break;
			case 3:  // anywhere about the shape, near or far
				query(Eigen::Vector3d(random.uniformDouble(-40, 40), random.uniformDouble(-40, 40), random.uniformDouble(-40, 40)));
				break;
			default:  // a row of voxels, each from the one before it
			{
				const Eigen::Vector3d start(random.uniformDouble(-30, 30), random.uniformDouble(-30, 30), random.uniformDouble(-20, 20));
				for (int x = 0; x < 12; ++x)
					query(start + Eigen::Vector3d(0.7 * x, 0.0, 0.0));
			}
			}
		}
		EXPECT_EQ(digest.value, expected[s]);
	}
}

// Queries answered from the triangles kept about an earlier query give the tree's own answers bit
// for bit: the same distance, the same hint (also among triangles exactly as near, where the tree's
// order picks one), the same nearest point and normal. On each mesh (fine, coarse, a thin plate, an
// open one) seeded walks of points move by steps small and large against the kept margin, along a
// vertex's normal and across an edge (where faces tie all the way), across the plate's middle plane
// (where its two sides tie), and in rows of voxels with a bound, as the distance volume queries.
TEST(TriangleDistance, QueriesFromKeptTrianglesMatchTheTree)
{
	struct Shape
	{
		std::string what;
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
	};
	std::vector<Shape> shapes;
	{
		auto fine = ProcessingTest::makeEllipsoid(24, 20, 16, 80, 160);
		shapes.push_back({"a fine ellipsoid", fine->vertices(), fine->faces()});
		auto coarse = ProcessingTest::makeEllipsoid(9, 6, 4, 6, 10);
		shapes.push_back({"a coarse ellipsoid", coarse->vertices(), coarse->faces()});
		auto [vertices, faces] = boxSurface({20, 15, 0.25}, 12);
		shapes.push_back({"a thin plate", vertices, faces});
		auto open = ProcessingTest::makeEllipsoid(12, 10, 8, 24, 48);
		std::vector<Eigen::Vector3i> kept;
		for (const Eigen::Vector3i& f : open->faces())
			if (!(open->vertices()[std::size_t(f[0])].z() > 5.0 && open->vertices()[std::size_t(f[1])].z() > 5.0 && open->vertices()[std::size_t(f[2])].z() > 5.0))
				kept.push_back(f);
		shapes.push_back({"an open ellipsoid", open->vertices(), kept});
	}
	Random::Generator random(909);
	for (const Shape& shape : shapes)
	{
		SCOPED_TRACE(shape.what);
		const Processing::TriangleDistance tree(shape.vertices, shape.faces);
		const auto at = [&](int i) -> const Eigen::Vector3d& { return shape.vertices[std::size_t(i)]; };
		int fromKept = 0, queries = 0;
		// One query both ways, each from its own copy of the hint.
		const auto both = [&](const Eigen::Vector3d& p, int& hint, double bound, Processing::TriangleDistance::Near& near, double margin, bool nearest) {
			int plainHint = hint;
			const Eigen::Vector3d centre = near.centre;
			const double radius = near.radius;
			++queries;
			if (nearest)
			{
				const Processing::TriangleDistance::Nearest plain = tree.nearest(p, plainHint);
				const Processing::TriangleDistance::Nearest kept = tree.nearest(p, hint, near, margin);
				ASSERT_EQ(std::memcmp(&plain.squaredDistance, &kept.squaredDistance, sizeof(double)), 0) << plain.squaredDistance << " " << kept.squaredDistance;
				ASSERT_EQ(plain.point, kept.point);
				ASSERT_EQ(plain.normal, kept.normal);
			}
			else
			{
				const double plain = tree.squaredDistance(p, plainHint, bound);
				const double kept = tree.squaredDistance(p, hint, bound, near, margin);
				ASSERT_EQ(std::memcmp(&plain, &kept, sizeof(double)), 0) << plain << " " << kept;
			}
			ASSERT_EQ(plainHint, hint) << p.transpose();
			if (near.centre == centre && near.radius == radius)
				++fromKept;
		};
		for (int walk = 0; walk < 240; ++walk)
		{
			const Eigen::Vector3i& f = shape.faces[std::size_t(random.uniformInt(std::uint64_t(shape.faces.size())))];
			const Eigen::Vector3d normal = (at(f[1]) - at(f[0])).cross(at(f[2]) - at(f[0])).normalized();
			const double margin = walk % 3 == 0 ? 0.05 : walk % 3 == 1 ? 0.4 : 2.0;
			Processing::TriangleDistance::Near near;
			int hint = -1;
			const int kind = walk % 5;
			Eigen::Vector3d p = kind == 0 ? Eigen::Vector3d(at(f[0]) + random.uniformDouble(-2, 2) * normal)
				: kind == 1			  ? Eigen::Vector3d(0.5 * (at(f[0]) + at(f[1])) + random.uniformDouble(-2, 2) * normal)
				: kind == 2			  ? Eigen::Vector3d(at(f[0]).x(), at(f[0]).y(), 0.0)
									  : Eigen::Vector3d(at(f[0]) + random.uniformDouble(-3, 3) * normal);
			const double bound = kind == 4 ? 2.0 : std::numeric_limits<double>::infinity();
			for (int step = 0; step < 25; ++step)
			{
				both(p, hint, bound, near, margin, kind != 4 && step % 2 == 0);
				if (kind == 0 || kind == 1)
					p += random.uniformDouble(-0.1, 0.1) * normal;  // the faces about it still tie
				else if (kind == 2)
					p.x() += random.uniformDouble(-0.3, 0.3);  // still on the middle plane
				else if (kind == 3)
				{
					const double size = step % 4 == 0 ? 1.0 : step % 4 == 1 ? 0.2 : 0.01;
					p += size * Eigen::Vector3d(random.uniformDouble(-1, 1), random.uniformDouble(-1, 1), random.uniformDouble(-1, 1));
				}
				else
					p.x() += 0.45;  // a row of voxels
			}
		}
		// The kept triangles answer many of the queries: the comparison is not only of the tree with itself.
		EXPECT_GT(fromKept, queries / 10) << fromKept << " of " << queries;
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
