// The CPU resampler of image sets that carry a deformation.
//
// Convention: the deformed set shows at world point p the value its image shows at p + u(p),
// where u is the set's deformation (zero without one) and the image is placed by its current
// matrix. Values between pixel centres are trilinear; points outside the image's pixel centres
// give nothing.
#pragma once

#include "host/image/ImageDescriptorWorld.h"

#include <Eigen/Core>

#include <cstdint>

#include <memory>
#include <optional>

namespace Talvenor {

class MemImage;
class SharedImage;
class SharedImageSet;

// The value (stored element with shift and scale undone) of one channel of the image at a world
// point, trilinear; nothing outside the outermost pixel centres or without memory.
std::optional<double> sampleImage(const SharedImage& image, const Eigen::Vector3d& world, int channel = 0);
// The deformed set's value at p: image i of the set (index rule of SharedImageSet::get) at
// p + u(p).
std::optional<double> sampleDeformed(const SharedImageSet& set, const Eigen::Vector3d& world, int image = -1, int channel = 0);


// How resampleDeformed takes an image's value at a point between pixel centres.
enum class Resampling
{
	Nearest,   // the element of the voxel the point lies in: label values stay label values
	Trilinear
};

// Image i of the set (index rule of SharedImageSet::get) as the deformed set shows it, made
// into memory on `grid`: new memory of the grid's size (with the image's pixel type, channels and
// value mapping) whose voxel with centre p holds the image's element at p + u(p). A point within
// the image's voxels (up to half a voxel beyond the outermost centres) takes the element of the
// voxel it lies in (Nearest) or the trilinear mix of the elements, rounded and saturated for
// integer types, the outermost voxels reaching to their outer faces (Trilinear); a point beyond
// takes the element 0, what a new image holds. `moved`, when given, tells whether u moved any
// voxel centre of the grid by more than 1e-6 of the image's voxel on some axis. Null when the
// image has no memory, the grid is not valid, or the deformation is a dense field whose values
// cannot be had (a field only the GPU holds, without a context on this thread) or are not three
// float channels. Without a deformation nothing is displaced.
std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int image, Resampling resampling, const ImageDescriptorWorld& grid, bool* moved = nullptr);
// The same on the image's own grid (its descriptor and placement); without a deformation a copy
// of the image's memory.
std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int image, Resampling resampling, bool* moved = nullptr);

// The grid on which image i of the deformed set keeps its own lattice, for resampling onto it:
// the image's spacing and voxels, carried by the rigid motion A that best carries the points at
// which the deformed set shows the image's content onto that content (so that content the field
// moves rigidly, by a turn, a shift, or both, however far, lands voxel for voxel on the grid, and a
// label one voxel thick survives). The content is the voxels that show a non-zero element when
// `resampling` is Nearest (a label map), every voxel otherwise. The grid's box holds every lattice
// voxel at which the deformed set shows the content (its p + u(p) lies in a content voxel), found
// cell by cell of the field, so that its size follows where the content goes, not the field's
// values elsewhere; it also takes in the image's own carried box where the two overlap. A
// deformation other than a dense field gives the image's own grid, a flat image is not carried,
// and an image without content gives its own box carried. Nothing under the conditions that make
// resampleDeformed give null, when the field is not finite, or when the grid or the search would
// exceed `maxVoxels` (the search by a margin).
std::optional<ImageDescriptorWorld> deformedLatticeGrid(const SharedImageSet& set, int image, std::int64_t maxVoxels, Resampling resampling = Resampling::Nearest);

}
