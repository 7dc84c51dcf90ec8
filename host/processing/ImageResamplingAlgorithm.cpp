/*
 * Moves the images of a set onto given world grids, one image and one channel at a time. compute
 * checks the set and all grids, then resample copies each channel into a float buffer, has
 * resampleLinear interpolate it and writes the result into a new image. The finished images gather
 * in a local set that becomes the output when the last one has succeeded, so a failure leaves no
 * partial result.
 */
#include "host/processing/ImageResamplingAlgorithm.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/LinearResampling.h"

#include <Eigen/Core>

#include <exception>

#include <array>
#include <new>
#include <vector>

namespace Talvenor {

namespace {

const char* const kImageResamplingAlgorithmCategory = "Processing.ImageResampling";

// Row by row, as the resampler takes it.
std::array<double, 16> rows(const Eigen::Matrix4d& m)
{
	// Eigen stores a matrix column by column by default, so passing m.data() on would hand over
	// the transpose.
	std::array<double, 16> r{};
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			r[static_cast<std::size_t>(4 * i + j)] = m(i, j);
	return r;
}

std::shared_ptr<SharedImage> resample(const SharedImage& image, const ImageDescriptorWorld& grid)
{
	const auto mem = image.sharedMem();
	if (!mem)
	{
		Log::error(kImageResamplingAlgorithmCategory, "An image has no memory to resample");
		return nullptr;
	}
	// Starting from the source's descriptor keeps pixel type, channels and value mapping; only
	// size and spacing come from the grid.
	ImageDescriptor descriptor = mem->descriptor();
	descriptor.setDimensions(grid.dimensions());
	descriptor.setSpacing(grid.spacing, true);
	std::shared_ptr<MemImage> target = MemImage::create(descriptor);
	if (!target)
	{
		Log::error(kImageResamplingAlgorithmCategory, "The resampled image could not be allocated");
		return nullptr;
	}
	const ImageDescriptor& source = mem->descriptor();
	// A slice count of 0 is treated as one slice, since the resampler needs at least one voxel
	// along each axis.
	const int inSize[3] = {source.width, source.height, std::max(source.slices, 1)};
	const int outSize[3] = {descriptor.width, descriptor.height, std::max(descriptor.slices, 1)};
	const auto inMatrix = rows(image.descriptorWorld().pixelToWorldMatrix());
	const auto outMatrix = rows(grid.pixelToWorldMatrix());
	std::vector<float> in(static_cast<std::size_t>(source.numberOfPixels()));
	std::vector<float> out(static_cast<std::size_t>(descriptor.numberOfPixels()));
	for (int c = 0; c < descriptor.channels; ++c)
	{
		// Channels are interleaved: with 3 channels, pixel 2 of channel 1 is element 7. The values
		// are taken as stored, without the mapping, because the target carries the same mapping.
		for (std::size_t i = 0; i < in.size(); ++i)
			in[i] = static_cast<float>(mem->element(static_cast<std::int64_t>(i) * source.channels + c));
		Processing::resampleLinear(in.data(), inSize, inMatrix.data(), out.data(), outSize, outMatrix.data());
		for (std::size_t i = 0; i < out.size(); ++i)
			target->setElement(static_cast<std::int64_t>(i) * descriptor.channels + c, out[i]);
	}
	auto result = std::make_shared<SharedImage>(std::move(target));
	result->setMatrixToWorld(grid.matrixToWorld());
	return result;
}

}

ImageResamplingAlgorithm::ImageResamplingAlgorithm(const SharedImageSet* images, std::vector<ImageDescriptorWorld> grids)
	: m_images(images)
	, m_grids(std::move(grids))
{
}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

void ImageResamplingAlgorithm::compute()
{
	m_output.reset();
	// Error is set before any check, so each early return below already leaves the right status.
	setStatus(Error);
	if (!m_images || m_images->empty())
	{
		Log::error(kImageResamplingAlgorithmCategory, "No images to resample");
		return;
	}
	if (m_grids.empty())
	{
		Log::error(kImageResamplingAlgorithmCategory, "No grid to resample onto");
		return;
	}
	// All grids are checked before any work starts, even those no image will use. The test for
	// finite spacing is needed because NaN would pass the comparison with 0.
	for (const ImageDescriptorWorld& grid : m_grids)
		if (grid.width <= 0 || grid.height <= 0 || grid.slices <= 0 || !grid.spacing.allFinite() || (grid.spacing.array() <= 0.0).any())
		{
			Log::error(kImageResamplingAlgorithmCategory, "A grid without voxels cannot be resampled onto");
			return;
		}
	auto output = std::make_unique<SharedImageSet>();
	output->setName(m_images->name());
	output->setModality(m_images->modality());
	try
	{
		for (int i = 0; i < m_images->size(); ++i)
		{
			// With 2 grids and 4 images the grids used are 0, 1, 1, 1. The subtraction relies on
			// the check above that the list is not empty.
			const ImageDescriptorWorld& grid = m_grids[std::min<std::size_t>(static_cast<std::size_t>(i), m_grids.size() - 1)];
			auto image = resample(*m_images->get(i), grid);
			if (!image)
				return;
			output->add(std::move(image));
		}
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kImageResamplingAlgorithmCategory, "Not enough memory to resample the images");
		return;
	}
	catch (const std::exception& e)
	{
		Log::error(kImageResamplingAlgorithmCategory, std::string("Resampling failed: ") + e.what());
		return;
	}
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList ImageResamplingAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
