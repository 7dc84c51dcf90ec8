#include "host/image/DeformedSampling.h"

#include "host/image/Deformation.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Talvenor {

std::optional<double> sampleImage(const SharedImage& image, const Eigen::Vector3d& world, int channel)
{
	const auto mem = image.sharedMem();
	if (!mem)
		return std::nullopt;
	const ImageDescriptor& d = mem->descriptor();
	if (channel < 0 || channel >= d.channels)
		return std::nullopt;
	const Eigen::Vector3d pixel = image.descriptorWorld().worldToPixel(world);
	const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
	int lower[3], upper[3];
	double fraction[3];
	for (int a = 0; a < 3; ++a)
	{
		const double x = pixel[a];
		// A flat axis (one pixel) accepts only its own plane, within rounding.
		if (!(x >= -1e-9 && x <= size[a] - 1 + 1e-9))
			return std::nullopt;
		lower[a] = std::min(static_cast<int>(std::floor(std::max(x, 0.0))), size[a] - 1);
		upper[a] = std::min(lower[a] + 1, size[a] - 1);
		fraction[a] = std::clamp(x - lower[a], 0.0, 1.0);
	}
	double value = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int index[3];
		for (int a = 0; a < 3; ++a)
		{
			const bool high = (corner >> a) & 1;
			index[a] = high ? upper[a] : lower[a];
			weight *= high ? fraction[a] : 1.0 - fraction[a];
		}
		if (weight != 0.0)
			value += weight * mem->element(d.index(index[0], index[1], index[2], channel));
	}
	return d.storedToValue(value);
}

std::optional<double> sampleDeformed(const SharedImageSet& set, const Eigen::Vector3d& world, int image, int channel)
{
	const SharedImage* target = set.get(image);
	if (!target)
		return std::nullopt;
	const auto deformation = set.deformation();
	const Eigen::Vector3d displaced = deformation ? Eigen::Vector3d(world + deformation->displacement(world)) : world;
	return sampleImage(*target, displaced, channel);
}

}
