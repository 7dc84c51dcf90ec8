/*
 * Smooths a mesh by sampling its signed distance on a voxel grid and extracting the zero level
 * again as a new mesh. smoothMesh checks the resolution, the pass count and the grid size in that
 * order before it computes anything, then hands the distance volume to the surface extraction. The
 * voxel count behind the size check also drives the search for the finest resolution that fits,
 * which the refusal message quotes. The functions keep no state between calls.
 */
#include "toolbox/MeshSmoothing.h"

#include "toolbox/BoundingGrids.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/LabelToMeshAlgorithm.h"
#include "host/processing/MeshRasterisation.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// Whether some voxel of the distance volume lies inside the mesh: only then has its zero level a
// surface.
bool reachesInside(const SharedImageSet& volume)
{
	const SharedImage* image = volume.empty() ? nullptr : volume.get(0);
	const MemImage* memory = image ? image->mem() : nullptr;
	// Without memory to look at, the answer is true, so that smoothMesh does not blame a coarse
	// resolution it could not verify.
	if (!memory)
		return true;
	const ImageDescriptor& d = memory->descriptor();
	// Stepping by the channel count reads the first channel of each voxel.
	for (std::int64_t i = 0; i < d.numberOfElements(); i += d.channels)
		if (d.storedToValue(memory->element(i)) < 0.0)
			return true;
	return false;
}

}

bool isSmoothingResolution(double resolution)
{
	// NaN fails both comparisons and infinity the second, so neither needs a test of its own.
	return resolution >= static_cast<double>(std::numeric_limits<float>::min()) && resolution <= static_cast<double>(std::numeric_limits<float>::max());
}

double smoothingVoxels(const Mesh& mesh, double resolution)
{
	if (!isSmoothingResolution(resolution))
		return 0.0;
	// The distance volume takes the resolution in single precision.
	return Processing::gridSizeAroundMesh(mesh, static_cast<float>(resolution), DistanceVolumeAlgorithm::margin).prod();
}

double finestSmoothingResolution(const Mesh& mesh)
{
	const double extent = mesh.numberOfVertices() > 0 && mesh.bounds().isValid() ? mesh.bounds().extent().maxCoeff() : 0.0;
	// The negated comparison also catches a NaN extent; a mesh whose vertices all coincide ends
	// here too.
	if (!(extent > 0.0) || !std::isfinite(extent))
		return 0.0;
	// A voxel as wide as the mesh leaves 8 voxels an axis; along its widest axis alone the mesh
	// takes more voxels than the limit at a voxel that many times smaller.
	const double limit = static_cast<double>(kMaxSmoothingVoxels);
	// For a mesh 100 mm wide the search runs from 100 / 134217728, about 7.5e-7 mm, up to 100 mm.
	return finestSpacingWithin([&](double resolution) { return smoothingVoxels(mesh, resolution); }, limit, extent / limit, extent);
}

std::unique_ptr<Mesh> smoothMesh(const Mesh& mesh, int smoothing, double resolution)
{
	// Must precede the voxel check: smoothingVoxels answers 0 for a resolution out of range, which
	// would pass the limit.
	if (!isSmoothingResolution(resolution))
	{
		Log::error("", fmt::format("No mesh can be smoothed at the resolution {}: the distance volume takes resolutions of more than 0, within single precision", resolution));
		return nullptr;
	}
	if (smoothing < 0 || smoothing > kMaxSmoothingPasses)
	{
		Log::error("", fmt::format("No mesh is smoothed by {} passes: the smoothing takes 0 to {}", smoothing, kMaxSmoothingPasses));
		return nullptr;
	}
	if (const double voxels = smoothingVoxels(mesh, resolution); voxels > static_cast<double>(kMaxSmoothingVoxels))
	{
		Log::error("", fmt::format("The mesh is not smoothed at the resolution {}: its distance volume would take {}, more than the limit of {}; {:.3g} or coarser fits it",
						   resolution, voxelCountText(voxels), kMaxSmoothingVoxels, finestSmoothingResolution(mesh)));
		return nullptr;
	}
	DistanceVolumeAlgorithm distance(&mesh);
	distance.p_resolution.setValue(static_cast<float>(resolution));
	// Without the sign no voxel would be negative, and the zero level would not separate inside
	// from outside.
	distance.p_signed.setValue(true);
	distance.compute();
	auto volume = distance.takeOutput().extractFirst<SharedImageSet>();
	if (!volume)
		return nullptr;
	LabelToMeshAlgorithm surface(volume.get(), nullptr);
	surface.p_isoValue.setValue(0.0f);
	surface.p_smoothing.setValue(smoothing);
	surface.p_computeNormals.setValue(false);
	surface.compute();
	std::unique_ptr<Mesh> smoothed = surface.takeOutput().extractFirst<Mesh>();
	// The volume is scanned only once the extraction has failed. A false answer also guarantees
	// that image 0 exists, which the dereference below relies on.
	if (!smoothed && !reachesInside(*volume))
	{
		const Eigen::Vector3d extent = mesh.bounds().extent();
		const ImageDescriptor& grid = volume->get(0)->descriptor();
		Log::error("", fmt::format("Re-meshing at the resolution {} gives no surface: no voxel centre of the distance volume ({}x{}x{} voxels) lies "
								   "inside the mesh, which is {:.3g} x {:.3g} x {:.3g} mm; a finer resolution gives one",
						   resolution, grid.width, grid.height, grid.slices, extent.x(), extent.y(), extent.z()));
	}
	return smoothed;
}

}
