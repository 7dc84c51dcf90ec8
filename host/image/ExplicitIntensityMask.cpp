/*
 * Decides whether a world point counts by reading the mask image's nearest voxel and comparing its
 * unscaled value with a closed range.
 */
#include "host/image/ExplicitIntensityMask.h"

#include <cmath>

namespace Talvenor {

ExplicitIntensityMask::ExplicitIntensityMask(const SharedImage& image, std::unique_ptr<SharedImage> maskImage)
	: m_image(image)
	, m_maskImage(std::move(maskImage))
{
}

bool ExplicitIntensityMask::contains(const Eigen::Vector3d& world) const
{
	if (!m_maskImage)
		return false;
	const auto mem = m_maskImage->sharedMem();
	if (!mem)
		return false;
	const ImageDescriptorWorld grid = m_maskImage->descriptorWorld();
	const Eigen::Vector3d pixel = grid.worldToPixel(world);
	// Rounding lets a point slightly outside the outermost centres still count: pixel -0.4 reads
	// voxel 0, while -0.5 rounds away from zero to -1.
	const Eigen::Vector3i index(static_cast<int>(std::lround(pixel.x())), static_cast<int>(std::lround(pixel.y())),
								static_cast<int>(std::lround(pixel.z())));
	if (!pixel.allFinite() || !grid.contains(index.x(), index.y(), index.z()))
		return false;
	const double value = grid.storedToValue(mem->element(grid.index(index.x(), index.y(), index.z())));
	return value >= m_range[0] && value <= m_range[1];
}

}
