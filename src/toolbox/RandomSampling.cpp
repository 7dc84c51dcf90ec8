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

template <class T>
void collectForeground(const MemImage& memory, std::vector<Eigen::Vector3i>& foreground)
{
	const ImageDescriptor& d = memory.descriptor();
	const T* element = static_cast<const T*>(memory.data()) + 1;
	const int channels = d.channels;
	for (int z = 0; z < std::max(d.slices, 1); ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x, element += channels)
			{
				bool inside;
				if constexpr (std::is_floating_point_v<T>)
					inside = *element > T(0.5);
				else if constexpr (std::is_signed_v<T>)
					inside = *element > T(0);
				else
					inside = *element != T(0);
				if (inside)
					foreground.emplace_back(x, y, z);
			}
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
	if (2 * static_cast<std::int64_t>(k) > n)
	{
		for (int i = 0; i < n; ++i)
			result.insert(result.end(), i);
		while (static_cast<int>(result.size()) > k)
			result.erase(static_cast<int>(generator.uniformInt(std::int64_t(0), std::int64_t(n) - 1)));
		return result;
	}
	if (k == 0)
		return result;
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
	std::vector<Eigen::Vector3i> foreground;
	switch (d.pixelType)
	{
	case PixelByte: collectForeground<signed char>(*memory, foreground); break;
	case PixelUByte: collectForeground<unsigned char>(*memory, foreground); break;
	case PixelShort: collectForeground<short>(*memory, foreground); break;
	case PixelUShort: collectForeground<unsigned short>(*memory, foreground); break;
	case PixelInt: collectForeground<int>(*memory, foreground); break;
	case PixelUInt: collectForeground<unsigned int>(*memory, foreground); break;
	case PixelFloat:
	case PixelHalfFloat: collectForeground<float>(*memory, foreground); break;
	case PixelDouble: collectForeground<double>(*memory, foreground); break;
	default: return result;
	}
	const int n = static_cast<int>(foreground.size());
	Random::Generator generator(11);
	const double wanted = n * fraction * d.spacing.x() * d.spacing.y() * d.spacing.z();
	// Beyond the int range every voxel is wanted anyway.
	int k = wanted >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : static_cast<int>(wanted);
	if (k <= 0)
		k = 1;
	const std::set<int> chosen = getRandomIndices(n, k, generator);
	const Eigen::Matrix4d toWorld = image.descriptorWorld().pixelToWorldMatrix();
	result.reserve(chosen.size());
	for (int s : chosen)
		result.push_back((toWorld * foreground[static_cast<std::size_t>(s)].cast<double>().homogeneous()).head<3>());
	return result;
}

}
