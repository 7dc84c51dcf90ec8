// Putting a structure on an image grid: a grid around its content, the signed distance to its
// meshes on a grid, and images resampled onto a grid. Failures give an empty optional or null;
// the inputs are never changed.
#pragma once

#include "model/ContentType.h"

#include "host/image/ImageDescriptorWorld.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;
class SharedImage;
class SharedImageSet;

namespace AnatomyPluginUtils {

// The largest grid, in voxels per axis, that a distance image may have: the largest 3-D texture.
inline constexpr int maxGridSize = 2048;

// A count of voxels for a message: "134217728 voxels" where it is a count a run could meet, its
// order ("1e+93 voxels") where it is far beyond, "more voxels than can be counted" where it is
// infinite.
std::string voxelCountText(double voxels);

// The finest spacing, rounded up to three significant digits, at which a grid holds no more than
// `limit` voxels, where `voxels` counts the grid's voxels at a spacing (fewer the coarser it is):
// sought between `fine`, at which it holds more, and `coarse`, at which it holds no more.
double finestSpacingWithin(const std::function<double(double)>& voxels, double limit, double fine, double coarse);

// A grid of one float channel and isotropic `spacing` around the structure's content of the given
// kinds, `margin` wider on every side, centred on the content and aligned with the axes of the
// reference's matrix (the identity without one; only the matrix's axes matter, not its
// translation, the reference's size or spacing). Each axis gets ceil((extent + 2·margin) /
// spacing) voxels, at least one. Empty without content of the kinds (no message), and for a
// spacing or margin that is not finite, a spacing that is not positive or more than maxGridSize
// voxels on an axis (level 4).
std::optional<ImageDescriptorWorld> boundingImageDescriptorWorld(const AnatomicalStructure& structure, double spacing, double margin,
																 const std::optional<ImageDescriptorWorld>& reference,
																 const std::vector<AnatomyPlugin::ContentType>& kinds);

// The signed distance in millimetres to the union of the structure's meshes at every voxel of the
// grid: negative inside any mesh, the smaller magnitude where meshes meet. One float channel with
// the grid's size, spacing and pose. Computed on the GPU when a GL context is current on the
// calling thread and GPU evaluation is on (the image then lives in a texture and its CPU copy is
// downloaded on first use, on that thread), else in CPU memory. Null without meshes (no message),
// for a grid without voxels or larger than maxGridSize on an axis (level 4), and when a mesh
// fails ("Failed to compute distance volume for mesh with key:" followed by the key, level 4).
std::unique_ptr<SharedImage> distanceImage(const AnatomicalStructure& structure, const ImageDescriptorWorld& grid);

// Every image of the set resampled onto the grid in world space (linear interpolation, 0 outside),
// as a new set; null when the resampler delivers no set.
std::unique_ptr<SharedImageSet> resampleTo(SharedImageSet& images, const ImageDescriptorWorld& grid);
// The image resampled onto the grid, an independent image; the caller's image stays where it is.
std::unique_ptr<SharedImage> resampleTo(SharedImage& image, const ImageDescriptorWorld& grid);

}
}
