// Trilinear reading of an image's first channel at a position in pixel coordinates, shared by
// the image registrations.
#pragma once

#include "host/image/MemImage.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace Talvenor {

// The value at p, clamped into the grid within half a pixel of its outermost centres; empty
// beyond them.
inline std::optional<double> samplePixels(const MemImage& image, const Eigen::Vector3d& p)
{
	const ImageDescriptor& d = image.descriptor();
	const std::array<int, 3> n{d.width, d.height, d.slices};
	std::array<int, 3> low{};
	std::array<double, 3> t{};
	for (std::size_t a = 0; a < 3; ++a)
	{
		if (!(p(static_cast<Eigen::Index>(a)) >= -0.5) || !(p(static_cast<Eigen::Index>(a)) <= n[a] - 0.5))
			return std::nullopt;
		const double c = std::clamp(p(static_cast<Eigen::Index>(a)), 0.0, static_cast<double>(n[a] - 1));
		low[a] = std::min(static_cast<int>(c), std::max(0, n[a] - 2));
		t[a] = n[a] > 1 ? c - low[a] : 0.0;
	}
	double value = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		std::int64_t index = 0, stride = 1;
		for (std::size_t a = 0; a < 3; ++a)
		{
			const bool high = (corner >> a) & 1;
			index += std::min(low[a] + (high ? 1 : 0), n[a] - 1) * stride;
			stride *= n[a];
			weight *= high ? t[a] : 1.0 - t[a];
		}
		if (weight != 0.0)
			value += weight * image.element(index * d.channels);
	}
	return value;
}

}
