/*
 * Exercises two random samplers: one draws k distinct indices below n, the other picks world
 * positions from the foreground voxels of a two-channel label image. The index test compares
 * generators started from one seed, to see whether a call consumed random numbers and whether it
 * repeats. The image tests build their input with a shared helper, give it a pose where the
 * position matters, and compare the number of points with voxel count times fraction times voxel
 * volume. Refused input must give an empty result and a logged error.
 */
#include "toolbox/RandomSampling.h"

#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using AnatomyPluginUtils::getRandomIndices;
using AnatomyPluginUtils::getRandomLabelCoords;

// Holds 0 to n - 1, and is empty for n of zero or less because the loop never runs.
std::set<int> range(int n)
{
	std::set<int> all;
	for (int i = 0; i < n; ++i)
		all.insert(i);
	return all;
}

TEST(RandomSampling, IndexDrawsByCase)
{
	struct Case
	{
		int n, k;
		std::size_t size;
		// Whether the call is expected to advance the generator; taking everything, taking nothing
		// and refused input must leave it untouched.
		bool draws;
	};
	// A k above n is cut to n, so {10, 15} yields all ten indices. An n of zero is valid and gives
	// an empty set without an error, unlike the two negative rows.
	const Case cases[] = {
		{10, 10, 10, false}, {10, 15, 10, false}, {0, 5, 0, false}, {10, 0, 0, false},
		{10, 6, 6, true},  // erased from the full set
		{10, 5, 5, true},  // inserted draws
		{1000, 3, 3, true}, {-1, 3, 0, false}, {5, -2, 0, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.n << " " << c.k);
		// Both start from the same seed but only the first is handed to the sampler, so their next
		// values differ exactly when the call has drawn.
		Random::Generator generator(42), untouched(42);
		Log::CaptureSink sink;
		const std::set<int> drawn = getRandomIndices(c.n, c.k, generator);
		EXPECT_EQ(drawn.size(), c.size);
		for (int i : drawn)
		{
			EXPECT_GE(i, 0);
			EXPECT_LT(i, c.n);
		}
		// The sign checks keep out {-1, 3}, where k >= n also holds but the call is an error.
		if (c.k >= c.n && c.n >= 0 && c.k >= 0)
		{
			EXPECT_EQ(drawn, range(c.n));
		}
		EXPECT_EQ(generator.next() != untouched.next(), c.draws);
		// Counted before the repeat call below, which would log a second error into the same sink
		// for negative input.
		EXPECT_EQ(sink.count(Log::Error), c.n < 0 || c.k < 0 ? 1 : 0);
		// The same generator state gives the same set.
		Random::Generator again(42);
		EXPECT_EQ(getRandomIndices(c.n, c.k, again), drawn);
	}
}

// T must be the C++ type that matches the pixel type, since the buffer is reached by an unchecked
// cast.
template <class T>
std::unique_ptr<SharedImage> labelImage(PixelType type, const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing, T background,
										T foreground, const std::function<bool(int, int, int)>& inside)
{
	ImageDescriptor descriptor(type, dims, 2);
	descriptor.setSpacing(spacing, true);
	auto image = std::make_unique<SharedImage>(descriptor);
	T* values = static_cast<T*>(image->mem()->data());
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
			{
				// Filling channel 0 with foreground makes a mix-up visible: a sampler reading it
				// would see 64 candidates in the single-voxel images.
				values[descriptor.index(x, y, z, 0)] = foreground;  // channel 0 is never read
				values[descriptor.index(x, y, z, 1)] = inside(x, y, z) ? foreground : background;
			}
	return image;
}

// Same spacing on all three axes; the type of the spacing argument selects between the two
// overloads.
template <class T>
std::unique_ptr<SharedImage> labelImage(PixelType type, const Eigen::Vector3i& dims, double spacing, T background, T foreground,
										const std::function<bool(int, int, int)>& inside)
{
	return labelImage<T>(type, dims, Eigen::Vector3d::Constant(spacing), background, foreground, inside);
}

TEST(RandomSampling, LabelDrawsAreReproducibleAndScaleWithVolume)
{
	// Fills 1000 of the 1728 voxels. If background were counted too, spacing 2 would give 1728 *
	// 0.001 * 8 = 13.8, so 13 points instead of 8.
	auto block = [](int x, int y, int z) { return x < 10 && y < 10 && z < 10; };
	// 1000 voxels of 1 mm³ at 0.001 per mm³: one point; of 8 mm³: eight.
	for (const auto& [spacing, expected] : {std::pair{1.0, 1u}, std::pair{2.0, 8u}})
	{
		SCOPED_TRACE(spacing);
		auto image = labelImage<unsigned char>(PixelUByte, {12, 12, 12}, spacing, 0, 1, block);
		image->setMatrixToWorld(Eigen::Matrix4d::Identity());
		const auto first = getRandomLabelCoords(*image, Eigen::Vector3i::Ones(), 0.001);
		EXPECT_EQ(first.size(), expected);
		// The second argument differs from the call above, yet the points must be identical.
		EXPECT_EQ(getRandomLabelCoords(*image, Eigen::Vector3i(7, 8, 9), 0.001), first);
		const ImageDescriptorWorld grid = image->descriptorWorld();
		for (const auto& p : first)
		{
			const Eigen::Vector3d index = grid.worldToPixel(p);
			// A sampled point is a voxel centre, so its pixel coordinates are whole numbers up to
			// rounding error. For the same reason the next check uses lround: a plain cast would
			// turn 2.9999 into 2.
			EXPECT_TRUE(index.isApprox(index.array().round().matrix()));
			EXPECT_TRUE(block(int(std::lround(index.x())), int(std::lround(index.y())), int(std::lround(index.z()))));
		}
	}
}

// The count is n * fraction * (sx * sy * sz): the voxel volume is one factor. Multiplying the
// spacings in one by one rounds differently, and for these grids truncates to the neighbour.
TEST(RandomSampling, LabelDrawCountTakesTheVoxelVolumeAsOneFactor)
{
	struct Case
	{
		Eigen::Vector3i dims;  // every voxel foreground
		double fraction;
		Eigen::Vector3d spacing;
		std::size_t expected;  // one by one: one less, one less, one more
	};
	// On paper the rows give 44.8 * 0.9375 = 42, 22.5 * 2.4 = 54 and 20 * 1.05 = 21. Each sits
	// right on a whole number, so the last bit of the floating-point product decides the truncated
	// count; in the third row it lands just under 21 and gives 20.
	const Case cases[] = {
		{{4, 4, 4}, 0.7, {1.0, 0.75, 1.25}, 42},
		{{10, 9, 1}, 0.25, {1.6, 1.2, 1.25}, 54},
		{{5, 8, 1}, 0.5, {0.6, 1.25, 1.4}, 20},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.dims.prod() << " voxels, spacing " << c.spacing.transpose());
		auto image = labelImage<unsigned char>(PixelUByte, c.dims, c.spacing, 0, 1, [](int, int, int) { return true; });
		image->setMatrixToWorld(Eigen::Matrix4d::Identity());
		EXPECT_EQ(getRandomLabelCoords(*image, Eigen::Vector3i::Ones(), c.fraction).size(), c.expected);
	}
}

TEST(RandomSampling, ForegroundTestsByPixelType)
{
	auto everywhere = [](int, int, int) { return true; };
	// The three coordinates differ, so swapped axes would move the voxel.
	auto single = [](int x, int y, int z) { return x == 2 && y == 1 && z == 3; };
	struct Case
	{
		const char* what;
		std::unique_ptr<SharedImage> image;
		std::size_t expected;
	};
	Case cases[] = {
		{"float 0.5 is background", labelImage<float>(PixelFloat, {4, 4, 4}, 1.0, 0.5f, 0.5f, everywhere), 0},
		{"float 0.51 is foreground", labelImage<float>(PixelFloat, {4, 4, 4}, 1.0, 0.51f, 0.51f, everywhere), 1},
		{"double 0.51 is foreground", labelImage<double>(PixelDouble, {4, 4, 4}, 1.0, 0.51, 0.51, everywhere), 1},
		{"signed -1 is background", labelImage<short>(PixelShort, {4, 4, 4}, 1.0, -1, -1, everywhere), 0},
		{"unsigned 255 is foreground", labelImage<unsigned short>(PixelUShort, {4, 4, 4}, 1.0, 0, 255, single), 1},
		{"int single voxel", labelImage<int>(PixelInt, {4, 4, 4}, 1.0, 0, 3, single), 1},
	};
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(5, 6, 7);
		c.image->setMatrixToWorld(pose);
		// 64 voxels times 1e-9 truncates to zero, so an expected count of 1 relies on the rule
		// that existing foreground yields at least one point.
		const auto points = getRandomLabelCoords(*c.image, Eigen::Vector3i::Ones(), 1e-9);
		EXPECT_EQ(points.size(), c.expected);
	}
	// A single foreground voxel comes back at its world position, whatever the fraction.
	auto image = labelImage<int>(PixelInt, {4, 4, 4}, 1.0, 0, 3, single);
	// The raw counts are 0, 0.5 and 1000: the first two are raised to one, the last is limited by
	// the one voxel there is.
	for (double fraction : {0.0, 0.5, 1000.0})
	{
		const auto points = getRandomLabelCoords(*image, Eigen::Vector3i::Ones(), fraction);
		ASSERT_EQ(points.size(), 1u);
		EXPECT_TRUE(points[0].isApprox(image->descriptorWorld().pixelToWorld(Eigen::Vector3d(2, 1, 3))));
	}
}

TEST(RandomSampling, SingleChannelImagesAndBadFractionsAreRefused)
{
	SharedImage oneChannel(ImageDescriptor(PixelUByte, 4, 4, 4, 1));
	// All 64 voxels are foreground, so an empty result comes from the channel count and not from a
	// lack of candidates.
	std::fill_n(static_cast<unsigned char*>(oneChannel.mem()->data()), 64, 1);
	auto twoChannels = labelImage<unsigned char>(PixelUByte, {4, 4, 4}, 1.0, 0, 1, [](int, int, int) { return true; });
	Log::CaptureSink sink;
	EXPECT_TRUE(getRandomLabelCoords(oneChannel, Eigen::Vector3i::Ones(), 0.5).empty());
	// NaN compares false with every number, so a check like fraction < 0 alone would not catch it.
	EXPECT_TRUE(getRandomLabelCoords(*twoChannels, Eigen::Vector3i::Ones(), std::nan("")).empty());
	EXPECT_EQ(sink.count(Log::Error), 2);
}

}
}
