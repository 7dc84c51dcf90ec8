/*
 * Builds a widened copy of an image in three stages: the padding and mode are checked, an image
 * with the enlarged descriptor is created, and its voxels are filled one by one. The filling loop
 * runs over the new grid and maps each voxel back into the source.
 */
#include "host/processing/ImageProcessing.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"

#include <algorithm>
#include <cstring>

namespace Talvenor::ImageProcessing {

namespace {

const char* const kImageProcessingCategory = "Processing.ImageProcessing";

}

std::unique_ptr<MemImage> createPadded(const MemImage& image, int mode, const Eigen::Vector3i& low, const Eigen::Vector3i& high, bool copyValues)
{
	if ((low.array() < 0).any() || (high.array() < 0).any())
	{
		Log::error(kImageProcessingCategory, "Padding must not be negative");
		return nullptr;
	}
	if (mode != PadZero && mode != PadReplicate)
	{
		Log::error(kImageProcessingCategory, "Unknown padding mode " + std::to_string(mode));
		return nullptr;
	}
	const ImageDescriptor& source = image.descriptor();
	ImageDescriptor descriptor = source;
	const Eigen::Vector3i dims = source.dimensions() + low + high;
	// The limit of 1,048,576 voxels applies to each axis alone; whether the whole image fits in
	// memory is left to create.
	if ((dims.cast<std::int64_t>().array() > std::int64_t(1) << 20).any())
	{
		Log::error(kImageProcessingCategory, "The padded image would be too large");
		return nullptr;
	}
	descriptor.setDimensions(dims);
	auto padded = MemImage::create(descriptor);
	if (!padded)
		return nullptr;
	// This return and the PadZero branch below write nothing, so both count on create handing out
	// zeroed voxels.
	if (!copyValues)
		return padded;
	const std::size_t pixel = source.elementSize() * static_cast<std::size_t>(source.channels);
	const auto* from = static_cast<const unsigned char*>(image.data());
	auto* to = static_cast<unsigned char*>(padded->data());
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
			{
				// With low 2 and a source width of 5, x = 0 maps to -2 and is clamped to 0, while
				// x = 8 maps to 6 and is clamped to 4.
				Eigen::Vector3i at = Eigen::Vector3i(x, y, z) - low;
				const bool insideSource = (at.array() >= 0).all() && (at.array() < source.dimensions().array()).all();
				if (!insideSource)
				{
					if (mode == PadZero)
						continue;
					at = at.cwiseMax(0).cwiseMin(source.dimensions() - Eigen::Vector3i::Ones());
				}
				std::memcpy(to + descriptor.index(x, y, z) * source.elementSize(), from + source.index(at.x(), at.y(), at.z()) * source.elementSize(), pixel);
			}
	return padded;
}

}
