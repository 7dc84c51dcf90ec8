// The distance transform against a scan of every object voxel, on masks of a few shapes: sparse
// and dense random objects, one voxel, none, all, on grids of one row, one slice and a volume,
// with unequal spacing.
#include "host/processing/DistanceTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace Talvenor {
namespace {

// The reference result by brute force: for each voxel the smallest squared distance to any object
// voxel, with the root taken once at the end. An object voxel finds itself and gets 0; without any
// object voxel the infinity survives the root.
std::vector<float> scanned(const std::vector<std::uint8_t>& mask, const int size[3], const Eigen::Vector3d& spacing, std::uint8_t object)
{
	std::vector<float> result(mask.size(), std::numeric_limits<float>::infinity());
	// x runs fastest, then y, then z: in a 17 x 12 x 9 grid (1, 2, 3) is at (3 * 12 + 2) * 17 + 1
	// = 647.
	const auto at = [&](int x, int y, int z) { return (static_cast<std::size_t>(z) * size[1] + y) * size[0] + x; };
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
			{
				double best = std::numeric_limits<double>::infinity();
				for (int w = 0; w < size[2]; ++w)
					for (int v = 0; v < size[1]; ++v)
						for (int u = 0; u < size[0]; ++u)
							if (mask[at(u, v, w)] == object)
								best = std::min(best, Eigen::Vector3d((u - x) * spacing.x(), (v - y) * spacing.y(), (w - z) * spacing.z()).squaredNorm());
				result[at(x, y, z)] = static_cast<float>(std::sqrt(best));
			}
	return result;
}

TEST(DistanceTransform, MatchesAScanOfEveryObjectVoxel)
{
	struct Case
	{
		const char* what;
		int size[3];
		double share;  // of object voxels, drawn at random; below 0 a single voxel in the middle
		std::uint8_t object;
	};
	const Case cases[] = {
		{"sparse volume", {17, 12, 9}, 0.01, 1},     {"dense volume", {11, 14, 13}, 0.6, 1},
		{"object value 0", {10, 9, 8}, 0.95, 0},     {"one voxel", {15, 10, 12}, -1.0, 1},
		{"no object", {6, 5, 4}, 0.0, 1},            {"all object", {6, 5, 4}, 1.0, 1},
		{"one slice", {23, 19, 1}, 0.02, 1},         {"one row", {40, 1, 1}, 0.05, 1},
		{"one column across slices", {1, 1, 30}, 0.1, 1},
	};
	const Eigen::Vector3d spacing(0.7, 1.3, 2.1);
	// The fixed seed repeats the same masks on each run with a given standard library. The cases
	// share the generator, so inserting or reordering one changes the masks of those after it.
	std::mt19937 random(11);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::size_t n = static_cast<std::size_t>(c.size[0]) * c.size[1] * c.size[2];
		// Starts as all background, which is the other of the two values: 1 where the object is 0.
		std::vector<std::uint8_t> mask(n, c.object == 1 ? 0 : 1);
		// A probability may not be negative, so the share of -1 becomes 0 and no voxel is drawn.
		std::bernoulli_distribution drawn(std::max(c.share, 0.0));
		for (auto& m : mask)
			if (drawn(random))
				m = c.object;
		// Halves round down: in the 15 x 10 x 12 grid the voxel is (7, 5, 6), index (6 * 10 + 5) *
		// 15 + 7 = 982.
		if (c.share < 0.0)
			mask[((static_cast<std::size_t>(c.size[2]) / 2 * c.size[1]) + c.size[1] / 2) * c.size[0] + c.size[0] / 2] = c.object;

		// No distance is -1, so a voxel that the transform leaves unwritten fails the comparison.
		std::vector<float> found(n, -1.0f);
		Processing::distanceToObject(mask.data(), c.size, spacing, c.object, found.data());
		const std::vector<float> expected = scanned(mask, c.size, spacing, c.object);
		for (std::size_t i = 0; i < n; ++i)
		{
			// Infinity is checked apart, with its sign, because the tolerance below grows with the
			// expected value and would itself be infinite. At a distance of 9 it is 1e-4.
			if (std::isinf(expected[i]))
				EXPECT_TRUE(std::isinf(found[i]) && found[i] > 0) << "voxel " << i;
			else
				EXPECT_NEAR(found[i], expected[i], 1e-5 * (1.0 + expected[i])) << "voxel " << i;
		}
	}
}

}
}
