// Bounding grids around structures and resampling onto grids.
#include "toolbox/BoundingGrids.h"

#include "model/AnatomicalStructure.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/ImageResamplingAlgorithm.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvenor::AnatomyPluginUtils {

std::optional<ImageDescriptorWorld> boundingImageDescriptorWorld(const AnatomicalStructure& structure, double spacing, double margin,
																 const std::optional<ImageDescriptorWorld>& reference,
																 const std::vector<AnatomyPlugin::ContentType>& kinds)
{
	if (!std::isfinite(spacing) || spacing <= 0.0 || !std::isfinite(margin))
	{
		Log::error("", fmt::format("Cannot make a grid of spacing {} and margin {}", spacing, margin));
		return std::nullopt;
	}
	const Eigen::Matrix4d frame = reference ? reference->matrixToWorld() : Eigen::Matrix4d::Identity();
	const Geometry::AlignedBox box = structure.bounds(frame, kinds);
	if (!box.isValid())
		return std::nullopt;
	const Eigen::Vector3d extent = box.extent();
	Eigen::Vector3i size;
	for (int axis = 0; axis < 3; ++axis)
	{
		// An exact multiple stays exact when the box's corners went through a rotation: rounding
		// noise of a few ulps does not add a voxel.
		const double exact = (extent[axis] + 2.0 * margin) / spacing;
		const double voxels = std::ceil(exact - 1e-9 * std::max(1.0, std::abs(exact)));
		// Flat content, or a negative margin eating the extent, still gets one layer of voxels.
		if (!(voxels <= maxGridSize))
		{
			// A margin or spacing out of all proportion gives no count worth saying.
			const std::string count = std::isfinite(voxels) && voxels < 1e15 ? fmt::format("{} voxels", voxels) : std::string("more voxels than can be counted");
			Log::error("", fmt::format("A grid of spacing {} and margin {} around {} across needs {} along an axis, more than the largest of {}", spacing,
							   margin, extent[axis], count, maxGridSize));
			return std::nullopt;
		}
		size[axis] = std::max(1, static_cast<int>(voxels));
	}
	ImageDescriptor descriptor(PixelFloat, size, 1);
	descriptor.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	toCentre.topRightCorner<3, 1>() = box.center();
	return ImageDescriptorWorld(descriptor, frame * toCentre);
}

std::unique_ptr<SharedImageSet> resampleTo(SharedImageSet& images, const ImageDescriptorWorld& grid)
{
	ImageResamplingAlgorithm resampling(&images, {grid});
	resampling.compute();
	OwningDataList output = resampling.takeOutput();
	std::unique_ptr<Data> first = output.extractFirstImage(0, 0);
	auto* set = dynamic_cast<SharedImageSet*>(first.get());
	if (!set)
		return nullptr;
	first.release();
	return std::unique_ptr<SharedImageSet>(set);
}

std::string voxelCountText(double voxels)
{
	if (!std::isfinite(voxels))
		return "more voxels than can be counted";
	return voxels < 1e15 ? fmt::format("{:.0f} voxels", voxels) : fmt::format("{:.3g} voxels", voxels);
}

double finestSpacingWithin(const std::function<double(double)>& voxels, double limit, double fine, double coarse)
{
	const auto fits = [&](double spacing) { return voxels(spacing) <= limit; };
	for (int step = 0; step < 60; ++step)
	{
		const double middle = std::sqrt(coarse * fine);
		(fits(middle) ? coarse : fine) = middle;
	}
	// Rounded up, which fits as well.
	const double unit = std::pow(10.0, std::floor(std::log10(coarse)) - 2.0);
	double rounded = std::ceil(coarse / unit) * unit;
	while (!fits(rounded))
		rounded += unit;
	return rounded;
}

std::unique_ptr<SharedImage> resampleTo(SharedImage& image, const ImageDescriptorWorld& grid)
{
	// The caller keeps the image: the temporary set only refers to it.
	SharedImageSet wrapper(std::shared_ptr<SharedImage>(&image, [](SharedImage*) {}));
	const auto resampled = resampleTo(wrapper, grid);
	if (!resampled || resampled->empty())
		return nullptr;
	return resampled->get(0)->clone();
}

}
