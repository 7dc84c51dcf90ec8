/*
 * Interpolates a displacement at a world point from a three-channel float image. The member
 * displacement fetches the CPU memory, converts the point to the field's pixels and passes both to
 * the static displacementAtPixel, which does the arithmetic.
 */
#include "host/image/GlDenseDeformation.h"

#include "host/image/TypedImage.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Talvenor {

namespace {

std::atomic<std::int64_t> g_maxVoxels{std::int64_t(1) << 27};

ImageDescriptor fieldDescriptor(ImageDescriptor grid)
{
	grid.pixelType = PixelFloat;
	grid.channels = 3;
	// Shift 0 and scale 1 make the stored floats the displacements themselves, which
	// displacementAtPixel relies on as it reads them unconverted.
	grid.shift = 0.0;
	grid.scale = 1.0;
	return grid;
}

}

GlDenseDeformation::GlDenseDeformation(const ImageDescriptor& grid)
	: m_field(std::make_unique<SharedImage>(fieldDescriptor(grid)))
{
}

GlDenseDeformation::GlDenseDeformation(std::unique_ptr<SharedImage> field)
	: m_field(field ? std::move(field) : std::make_unique<SharedImage>(std::shared_ptr<MemImage>()))
{
}

std::int64_t GlDenseDeformation::maxVoxels()
{
	return g_maxVoxels.load();
}

void GlDenseDeformation::setMaxVoxels(std::int64_t voxels)
{
	g_maxVoxels.store(voxels);
}

Eigen::Vector3d GlDenseDeformation::displacement(const Eigen::Vector3d& world) const
{
	const auto mem = m_field->sharedMem();
	if (!mem)
		return Eigen::Vector3d::Zero();
	return displacementAtPixel(*mem, ImageDescriptorWorld(mem->descriptor(), m_field->matrixToWorld()).worldToPixel(world));
}

Eigen::Vector3d GlDenseDeformation::displacementAtPixel(const MemImage& field, const Eigen::Vector3d& pixel)
{
	// A point that is not a number has no place in the grid (and would index nothing).
	if (pixel.hasNaN())
		return Eigen::Vector3d::Zero();
	const ImageDescriptor& d = field.descriptor();
	const auto* values = static_cast<const float*>(field.data());
	const int size[3] = {d.width, d.height, d.slices};
	int lower[3], upper[3];
	double fraction[3];
	for (int a = 0; a < 3; ++a)
	{
		// Clamping gives outside points the border's displacement: with 10 nodes, 12.3 becomes 9,
		// lower and upper are both 9 and the fraction is 0.
		const double x = std::clamp(pixel[a], 0.0, static_cast<double>(size[a] - 1));
		lower[a] = std::min(static_cast<int>(std::floor(x)), size[a] - 1);
		upper[a] = std::min(lower[a] + 1, size[a] - 1);
		fraction[a] = x - lower[a];
	}
	Eigen::Vector3d result = Eigen::Vector3d::Zero();
	for (int corner = 0; corner < 8; ++corner)
	{
		double weight = 1.0;
		int index[3];
		for (int a = 0; a < 3; ++a)
		{
			// Bit a of corner selects the upper or lower node on axis a. Fractions (0.25, 0, 0)
			// leave only corners 0 and 1, weighted 0.75 and 0.25.
			const bool high = (corner >> a) & 1;
			index[a] = high ? upper[a] : lower[a];
			weight *= high ? fraction[a] : 1.0 - fraction[a];
		}
		if (weight == 0.0)
			continue;
		const float* v = values + d.index(index[0], index[1], index[2]);
		result += weight * Eigen::Vector3d(v[0], v[1], v[2]);
	}
	return result;
}

}
