// The signed distance to a structure's meshes: one distance volume per mesh, united voxel by
// voxel into the result, on the GPU when it can be had.
#include "toolbox/BoundingGrids.h"

#include "model/AnatomicalStructure.h"
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/gl/Context.h"
#include "host/gl/Texture.h"
#include "host/image/SharedImage.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "image_math/ImageMath.h"

#include <fmt/format.h>

#include <new>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// An image of one channel on the grid. On the GPU route its elements live in a texture of the
// current context, reused from earlier ones (allocation dominates on software renderers) and
// undefined until written; null when the driver has no memory for it. On the CPU route the float
// images live in CPU memory, and the integer work image has none: the routine on the CPU needs
// only its size.
std::unique_ptr<SharedImage> gridImage(const ImageDescriptorWorld& grid, PixelType type, bool onGpu)
{
	ImageDescriptor descriptor(type, grid.dimensions(), 1);
	descriptor.setSpacing(grid.spacing, true);
	auto image = std::make_unique<SharedImage>(descriptor, !onGpu && type == PixelFloat);
	if (onGpu)
	{
		auto texture = GL::Context::current()->texture(grid.width, grid.height, grid.slices, type, 1);
		if (!texture->hasStorage())
			return nullptr;
		image->setGlCopy(std::make_shared<GL::TextureCopy>(std::move(texture)), true);
	}
	else if (type == PixelFloat && !image->hasMem())
		return nullptr;
	image->setMatrixToWorld(grid.matrixToWorld());
	return image;
}

bool fitsTexture(const ImageDescriptorWorld& grid)
{
	const Eigen::Vector3i size = grid.dimensions();
	return (size.array() >= 1).all() && (size.array() <= maxGridSize).all() && grid.spacing.allFinite() && (grid.spacing.array() > 0.0).all();
}

}

std::unique_ptr<SharedImage> distanceImage(const AnatomicalStructure& structure, const ImageDescriptorWorld& grid)
{
	bool anyMesh = false;
	for (const auto& [key, entry] : structure.meshes())
		anyMesh = anyMesh || (entry.isValid() && entry.value());
	if (!anyMesh)
		return nullptr;
	if (!fitsTexture(grid))
	{
		Log::error("", fmt::format("Cannot compute a distance image on a grid of {} x {} x {} voxels", grid.width, grid.height, grid.slices));
		return nullptr;
	}
	try
	{
		const bool onGpu = GL::Context::current() && ImageMath::internal::gpuEvaluationEnabled();
		DistanceVolumeAlgorithm distances(nullptr);
		auto work = gridImage(grid, PixelUInt, onGpu);
		auto result = gridImage(grid, PixelFloat, onGpu);
		auto meshDistance = gridImage(grid, PixelFloat, onGpu);
		if (!work || !result || !meshDistance || !fillImage(*result, 0.0))
		{
			Log::error("", "Cannot allocate the images of a distance image");
			return nullptr;
		}
		bool first = true;
		for (const auto& [key, entry] : structure.meshes())
		{
			if (!entry.isValid() || !entry.value())
				continue;
			if (distances.computeDistanceVolumeGPU(*entry.value(), *work, *meshDistance, true, true) != 0)
			{
				Log::error("", "Failed to compute distance volume for mesh with key:" + key);
				return nullptr;
			}
			const bool merged = first ? copyImage(*result, *meshDistance) : uniteSignedDistances(*result, *meshDistance);
			if (!merged)
				return nullptr;
			first = false;
		}
		return result;
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Not enough memory for a distance image");
		return nullptr;
	}
}

}
