/*
 * Draws reproducible random points from the foreground of a label image. getRandomLabelCoords
 * validates the image and picks the element type; the typed helpers then count the foreground,
 * turn the density into a sample count, let getRandomIndices choose ranks among the foreground
 * voxels, and scan again to turn the ranks into voxel indices, which finally become world
 * positions. Both scans must use the same foreground test and order, or the ranks would point at
 * other voxels.
 */
#include "toolbox/RandomSampling.h"

#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/image/SharedImage.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// Negative values of signed types are background, and so is a floating-point NaN, since it fails
// the comparison.
template <class T>
bool isForeground(T value)
{
	if constexpr (std::is_floating_point_v<T>)
		return value > T(0.5);
	else if constexpr (std::is_signed_v<T>)
		return value > T(0);
	else
		return value != T(0);
}

// Voxels are visited in scan order (x fastest, then y, then z), which is memory order.
template <class T>
std::int64_t countForeground(const MemImage& memory)
{
	const ImageDescriptor& d = memory.descriptor();
	// Starting one element in makes p * channels land on channel 1: with two channels the loop
	// reads elements 1, 3, 5 and so on. This needs at least two channels, which
	// getRandomLabelCoords checks first.
	const T* element = static_cast<const T*>(memory.data()) + 1;
	const int channels = d.channels;
	std::int64_t count = 0;
	for (std::int64_t p = 0, n = d.numberOfPixels(); p < n; ++p)
		count += isForeground(element[p * channels]) ? 1 : 0;
	return count;
}

// The voxel indices of the foreground voxels whose ranks in scan order are `ranks` (ascending).
template <class T>
std::vector<Eigen::Vector3i> foregroundAtRanks(const MemImage& memory, const std::set<int>& ranks)
{
	std::vector<Eigen::Vector3i> result;
	result.reserve(ranks.size());
	const ImageDescriptor& d = memory.descriptor();
	const T* element = static_cast<const T*>(memory.data()) + 1;
	const int channels = d.channels;
	auto next = ranks.begin();
	std::int64_t rank = 0;
	// The scan ends as soon as the last wanted rank is found. One pass is enough because the set
	// iterates in ascending order.
	for (std::int64_t p = 0, n = d.numberOfPixels(); p < n && next != ranks.end(); ++p)
	{
		if (!isForeground(element[p * channels]))
			continue;
		// The rank advances for each foreground voxel, chosen or not.
		if (rank++ == *next)
		{
			// With width 4 and height 3, p = 17 gives x = 1, y = 4 % 3 = 1 and z = 17 / 12 = 1.
			// The slice size is widened first so that the product cannot overflow an int.
			const std::int64_t x = p % d.width, y = (p / d.width) % d.height, z = p / (std::int64_t(d.width) * d.height);
			result.emplace_back(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z));
			++next;
		}
	}
	return result;
}

template <class T>
std::vector<Eigen::Vector3i> drawForeground(const MemImage& memory, double fraction, const Eigen::Vector3d& spacing)
{
	// Counting first and finding only the drawn voxels afterwards keeps no list of all of them.
	const std::int64_t counted = countForeground<T>(memory);
	const int n = static_cast<int>(std::min<std::int64_t>(counted, std::numeric_limits<int>::max()));
	// A new generator with a fixed seed for each call is what makes repeated calls return the same
	// points.
	Random::Generator generator(11);
	// The voxel volume first: the product's rounding, and so the truncated count, depends on the order.
	const double voxelVolume = spacing.x() * spacing.y() * spacing.z();
	// For example, 10000 voxels of 0.5 x 0.5 x 2 mm at a fraction of 0.01 give 10000 * 0.01 * 0.5
	// = 50 samples.
	const double wanted = n * fraction * voxelVolume;
	// Beyond the int range every voxel is wanted anyway.
	int k = wanted >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : static_cast<int>(wanted);
	// A product such as 0.4 truncates to 0 and still yields one sample; without any foreground n
	// is 0 and nothing is drawn.
	if (k <= 0)
		k = 1;
	return foregroundAtRanks<T>(memory, getRandomIndices(n, k, generator));
}

}

std::set<int> getRandomIndices(int n, int k, Random::Generator& generator)
{
	std::set<int> result;
	if (n < 0 || k < 0)
	{
		Log::error("", "Cannot draw " + std::to_string(k) + " of " + std::to_string(n) + " indices");
		return result;
	}
	if (n == 0)
		return result;
	if (k >= n)
	{
		for (int i = 0; i < n; ++i)
			result.insert(result.end(), i);
		return result;
	}
	// Erasing needs fewer repeated draws when most indices are kept: for 8 of 10 only two must go.
	// Doubling in 64 bits avoids overflow for a large k. Moving this threshold would change which
	// indices a given seed yields.
	if (2 * static_cast<std::int64_t>(k) > n)
	{
		for (int i = 0; i < n; ++i)
			result.insert(result.end(), i);
		// Drawing an index that is already gone erases nothing, so the loop goes on until exactly
		// k remain.
		while (static_cast<int>(result.size()) > k)
			result.erase(static_cast<int>(generator.uniformInt(std::int64_t(0), std::int64_t(n) - 1)));
		return result;
	}
	// Must come before the loop below, whose body runs once before its condition is tested and
	// would insert an index.
	if (k == 0)
		return result;
	// A duplicate draw leaves the set's size unchanged and is simply followed by another.
	do
		result.insert(static_cast<int>(generator.uniformInt(std::int64_t(0), std::int64_t(n) - 1)));
	while (static_cast<int>(result.size()) < k);
	return result;
}

std::vector<Eigen::Vector3d> getRandomLabelCoords(const SharedImage& image, const Eigen::Vector3i& /*unused*/, double fraction)
{
	std::vector<Eigen::Vector3d> result;
	const ImageDescriptor& d = image.descriptor();
	if (d.channels < 2)
	{
		Log::error("", "A label image for sampling needs a second channel, this one has " + std::to_string(d.channels));
		return result;
	}
	// A NaN would pass the range comparison in drawForeground and reach the conversion to int,
	// which is undefined for it.
	if (!std::isfinite(fraction))
	{
		Log::error("", "The sampling fraction must be finite");
		return result;
	}
	const auto memory = image.sharedMem();
	if (!memory)
	{
		Log::error("", "The label image has no memory to sample");
		return result;
	}
	std::vector<Eigen::Vector3i> chosen;
	switch (d.pixelType)
	{
	case PixelByte: chosen = drawForeground<signed char>(*memory, fraction, d.spacing); break;
	case PixelUByte: chosen = drawForeground<unsigned char>(*memory, fraction, d.spacing); break;
	case PixelShort: chosen = drawForeground<short>(*memory, fraction, d.spacing); break;
	case PixelUShort: chosen = drawForeground<unsigned short>(*memory, fraction, d.spacing); break;
	case PixelInt: chosen = drawForeground<int>(*memory, fraction, d.spacing); break;
	case PixelUInt: chosen = drawForeground<unsigned int>(*memory, fraction, d.spacing); break;
	case PixelFloat:
	case PixelHalfFloat: chosen = drawForeground<float>(*memory, fraction, d.spacing); break;
	case PixelDouble: chosen = drawForeground<double>(*memory, fraction, d.spacing); break;
	default: return result;
	}
	const Eigen::Matrix4d toWorld = image.descriptorWorld().pixelToWorldMatrix();
	result.reserve(chosen.size());
	// The homogeneous coordinate of 1 lets the matrix apply its translation as well as rotation
	// and scale.
	for (const Eigen::Vector3i& voxel : chosen)
		result.push_back((toWorld * voxel.cast<double>().homogeneous()).head<3>());
	return result;
}

}
