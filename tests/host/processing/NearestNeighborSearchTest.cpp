// The k-nearest-neighbour search and its flat single-neighbour form against a brute-force scan:
// exact ties on a grid resolve to the lowest index, indexed points may be mapped by a matrix, and
// bad input leaves results alone.
#include "host/processing/NearestNeighborSearch.h"

#include "host/core/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

namespace Talvenor {
namespace {

// The k nearest by (squared distance, index).
std::vector<int> nearestByBruteForce(const std::vector<Eigen::Vector3d>& points, const Eigen::Vector3d& q, int k)
{
	std::vector<int> order(points.size());
	std::iota(order.begin(), order.end(), 0);
	std::sort(order.begin(), order.end(), [&](int a, int b) {
		const double da = (points[static_cast<std::size_t>(a)] - q).squaredNorm();
		const double db = (points[static_cast<std::size_t>(b)] - q).squaredNorm();
		return da < db || (da == db && a < b);
	});
	order.resize(std::min<std::size_t>(static_cast<std::size_t>(k), order.size()));
	return order;
}

bool build(NearestNeighborSearch& search, const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& matrix)
{
	return search.buildIndex<double, 3>(points, matrix);
}

TEST(NearestNeighborSearch, MatchesBruteForceWithTiesToTheLowestIndex)
{
	Random::Generator generator(4);
	std::vector<Eigen::Vector3d> scattered;
	for (int i = 0; i < 2000; ++i)
		scattered.emplace_back(generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10));
	// A grid listed twice: every grid query has exact ties, and duplicates tie at distance 0.
	std::vector<Eigen::Vector3d> grid;
	for (int copy = 0; copy < 2; ++copy)
		for (int x = 0; x < 8; ++x)
			for (int y = 0; y < 8; ++y)
				for (int z = 0; z < 8; ++z)
					grid.emplace_back(x, y, z);
	std::vector<Eigen::Vector3d> queries;
	for (int i = 0; i < 500; ++i)
		queries.emplace_back(generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12));
	for (int x = 0; x < 8; ++x)
		queries.emplace_back(x + 0.5, 3.5, 2.0);

	for (const auto* points : {&scattered, &grid})
		for (int k : {1, 4})
		{
			NearestNeighborSearch search;
			ASSERT_TRUE(build(search, *points, Eigen::Matrix4d::Identity()));
			EXPECT_EQ(search.size(), static_cast<int>(points->size()));
			std::vector<std::vector<int>> indices;
			NearestNeighborSearch::Distances distances;
			ASSERT_TRUE(search.findNearestNeighbors(queries, k, indices, distances));
			ASSERT_EQ(indices.size(), queries.size());
			for (std::size_t j = 0; j < queries.size(); ++j)
			{
				ASSERT_EQ(indices[j], nearestByBruteForce(*points, queries[j], k)) << "query " << j << " k " << k;
				EXPECT_DOUBLE_EQ(distances[j][0], ((*points)[static_cast<std::size_t>(indices[j][0])] - queries[j]).norm());
			}
		}
}

// For one neighbour the indices held on entry serve as first guesses; whatever they are (the
// answer, another point, out of range, a longer list), the answer is the brute-force one. Enough
// queries to be split between threads.
TEST(NearestNeighborSearch, HeldIndicesNeverChangeTheAnswer)
{
	Random::Generator generator(5);
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < 1500; ++i)
		points.emplace_back(generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10));
	// Exact duplicates tie at distance 0 with the lower index.
	for (int i = 0; i < 100; ++i)
		points.push_back(points[static_cast<std::size_t>(i)]);
	std::vector<Eigen::Vector3d> queries;
	for (int i = 0; i < 9000; ++i)
		queries.push_back(i % 10 == 0 ? points[static_cast<std::size_t>(i % 100 + 1500)]
									  : Eigen::Vector3d(generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12)));
	NearestNeighborSearch search;
	ASSERT_TRUE(build(search, points, Eigen::Matrix4d::Identity()));
	std::vector<std::vector<int>> expected;
	for (const Eigen::Vector3d& q : queries)
	{
		int best = 0;
		for (int i = 1; i < static_cast<int>(points.size()); ++i)
			if ((points[static_cast<std::size_t>(i)] - q).squaredNorm() < (points[static_cast<std::size_t>(best)] - q).squaredNorm())
				best = i;
		expected.push_back({best});
	}

	const int size = static_cast<int>(points.size());
	const std::vector<std::pair<const char*, std::function<std::vector<int>(std::size_t)>>> guesses{
		{"none", [](std::size_t) { return std::vector<int>(); }},
		{"the answer", [&](std::size_t j) { return expected[j]; }},
		{"a far point", [&](std::size_t j) { return std::vector<int>{static_cast<int>((j * 7919) % points.size())}; }},
		{"out of range", [&](std::size_t j) { return std::vector<int>{j % 2 ? size : -1}; }},
		{"two entries", [&](std::size_t j) { return std::vector<int>{static_cast<int>(j % points.size()), expected[j][0]}; }},
	};
	for (const auto& [name, guess] : guesses)
	{
		std::vector<std::vector<int>> indices;
		for (std::size_t j = 0; j < queries.size(); ++j)
			indices.push_back(guess(j));
		NearestNeighborSearch::Distances distances;
		ASSERT_TRUE(search.findNearestNeighbors(queries, 1, indices, distances));
		for (std::size_t j = 0; j < queries.size(); ++j)
		{
			ASSERT_EQ(indices[j], expected[j]) << name << ", query " << j;
			ASSERT_DOUBLE_EQ(distances[j][0], (points[static_cast<std::size_t>(expected[j][0])] - queries[j]).norm()) << name << ", query " << j;
		}
		// The flat single-neighbour list takes the same guesses (its one entry, or the first).
		std::vector<int> nearest;
		for (std::size_t j = 0; j < queries.size(); ++j)
			nearest.push_back(guess(j).empty() ? -1 : guess(j).front());
		ASSERT_TRUE(search.findNearestNeighbor(queries, nearest));
		for (std::size_t j = 0; j < queries.size(); ++j)
			ASSERT_EQ(nearest[j], expected[j][0]) << name << ", flat, query " << j;
	}
}

// Searches from several threads at once share the process's helper threads (one at a time;
// the others search alone) and each gets the brute-force answers, pass after pass.
TEST(NearestNeighborSearch, SearchesFromSeveralThreadsAtOnce)
{
	Random::Generator generator(9);
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < 2000; ++i)
		points.emplace_back(generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10), generator.uniformDouble(-10, 10));
	NearestNeighborSearch search;
	ASSERT_TRUE(build(search, points, Eigen::Matrix4d::Identity()));
	std::vector<std::vector<Eigen::Vector3d>> queries(4);
	std::vector<std::vector<int>> expected(4);
	for (std::size_t t = 0; t < queries.size(); ++t)
		for (int i = 0; i < 5000; ++i)
		{
			queries[t].emplace_back(generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12), generator.uniformDouble(-12, 12));
			const auto distance = [&](int i) { return (points[static_cast<std::size_t>(i)] - queries[t].back()).squaredNorm(); };
			int best = 0;
			for (int i = 1; i < static_cast<int>(points.size()); ++i)
				if (distance(i) < distance(best))
					best = i;
			expected[t].push_back(best);
		}
	std::vector<std::vector<int>> nearest(queries.size());
	std::vector<int> mismatches(queries.size(), 0);
	std::vector<std::thread> callers;
	for (std::size_t t = 0; t < queries.size(); ++t)
		callers.emplace_back([&, t] {
			for (int pass = 0; pass < 20; ++pass)
			{
				// Each pass starts from other guesses, so that no pass repeats the last one's walk.
				nearest[t].assign(queries[t].size(), (pass * 97) % 2000);
				if (!search.findNearestNeighbor(queries[t], nearest[t]) || nearest[t] != expected[t])
					++mismatches[t];
			}
		});
	for (std::thread& caller : callers)
		caller.join();
	EXPECT_EQ(mismatches, std::vector<int>(queries.size(), 0));
}

TEST(NearestNeighborSearch, IndexesPointsMappedByTheMatrix)
{
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift(0, 3) = 100.0;
	NearestNeighborSearch search;
	ASSERT_TRUE(build(search, points, shift));
	std::vector<std::vector<int>> indices;
	ASSERT_TRUE(search.findNearestNeighbors(std::vector<Eigen::Vector3d>{{109, 0, 0}, {1, 0, 0}}, 5, indices));
	EXPECT_EQ(indices[0], (std::vector<int>{1, 0, 2}));
	EXPECT_EQ(indices[1], (std::vector<int>{0, 2, 1}));
}

TEST(NearestNeighborSearch, BadInputWritesNothing)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	NearestNeighborSearch search;
	std::vector<std::vector<int>> indices{{7}};
	EXPECT_FALSE(search.findNearestNeighbors(std::vector<Eigen::Vector3d>{{0, 0, 0}}, 1, indices));
	EXPECT_FALSE(build(search, {}, Eigen::Matrix4d::Identity()));
	EXPECT_FALSE(build(search, {{0, 0, 0}, {nan, 0, 0}}, Eigen::Matrix4d::Identity()));
	Eigen::Matrix4d nanMatrix = Eigen::Matrix4d::Identity();
	nanMatrix(1, 1) = nan;
	EXPECT_FALSE(build(search, {{0, 0, 0}}, nanMatrix));
	EXPECT_EQ(search.size(), 0);
	EXPECT_EQ(indices, (std::vector<std::vector<int>>{{7}}));
	std::vector<int> nearest{7};
	EXPECT_FALSE(search.findNearestNeighbor(std::vector<Eigen::Vector3d>{{0, 0, 0}}, nearest));
	EXPECT_EQ(nearest, (std::vector<int>{7}));

	ASSERT_TRUE(build(search, {{0, 0, 0}, {1, 0, 0}}, Eigen::Matrix4d::Identity()));
	EXPECT_FALSE(search.findNearestNeighbors(std::vector<Eigen::Vector3d>{{0, 0, 0}}, 0, indices));
	// A query that is not finite keeps what its list held.
	indices = {{1}, {1}};
	ASSERT_TRUE(search.findNearestNeighbors(std::vector<Eigen::Vector3d>{{nan, 0, 0}, {0.1, 0, 0}}, 1, indices));
	EXPECT_EQ(indices, (std::vector<std::vector<int>>{{1}, {0}}));
	// So does a flat entry; entries beyond the list start at -1.
	nearest = {1};
	ASSERT_TRUE(search.findNearestNeighbor(std::vector<Eigen::Vector3d>{{nan, 0, 0}, {0.9, 0, 0}, {nan, 1, 0}}, nearest));
	EXPECT_EQ(nearest, (std::vector<int>{1, 1, -1}));
}

}
}
