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

// The grid on which image i of the deformed set keeps its own lattice, for a label map that is
// resampled onto it by Nearest: the image's spacing and voxels, carried by the rigid motion A that
// best maps the image's voxel centres p to p + u(p) over the voxels that show a non-zero element
// (so that a label the field turns is not turned back to the image's axes by the nearest voxel);
// a motion without a turn (a field of zeros, a shift) carries nothing, and the grid is then the
// image's own lattice, Nearest giving the image voxel for voxel under a field of zeros and moving
// it by whole voxels under a shift, so that a label one voxel thick survives a field that moves it
// by less than a voxel. Its box is the image's own (carried) box, grown by whole voxels to hold
// every point at which the deformed set shows the image (the points p whose p + u(p) lies within
// the image's voxels); the growth is bounded through the field's values (the displacement between
// and beyond its grid points stays within them). A deformation other than a dense field, and a
// flat image, are not carried, and the former gives the image's own grid. Nothing under the
// conditions that make resampleDeformed give null, or when the candidate box or the grid would
// exceed `maxVoxels`.
std::optional<ImageDescriptorWorld> deformedLatticeGrid(const SharedImageSet& set, int image, std::int64_t maxVoxels);

}
