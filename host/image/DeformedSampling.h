// The CPU resampler of image sets that carry a deformation.
//
// Convention: the deformed set shows at world point p the value its image shows at p + u(p),
// where u is the set's deformation (zero without one) and the image is placed by its current
// matrix. Values between pixel centres are trilinear; points outside the image's pixel centres
// give nothing.
#pragma once

#include <Eigen/Core>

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
	Trilinear,
	// The label (the voxel's whole element) with the greatest Gaussian weight (sigma 0.7 voxel,
	// cut off at 2 voxels per axis) among the voxels about the point: label values stay label
	// values, and a label sampled on a grid turned slightly against its own does not keep the
	// staircase of its voxels (which turns it with the new grid, as Nearest does).
	LabelVote
};

// Image i of the set (index rule of SharedImageSet::get) as the deformed set shows it, made
// into memory on the image's own grid: new memory of the image's descriptor whose voxel with
// centre p holds the image's element at p + u(p). A point within the image's voxels (up to half a
// voxel beyond the outermost centres) takes the element of the voxel it lies in (Nearest), the
// label vote about it (LabelVote) or the
// trilinear mix of the elements, rounded and saturated for integer types, the outermost voxels
// reaching to their outer faces (Trilinear); a point beyond takes the element 0, what a new
// image holds. Without a deformation it is a copy of the image's memory. Null when the image has
// no memory, or when the deformation is a dense field whose values cannot be had (a field only
// the GPU holds, without a context on this thread) or are not three float channels.
std::shared_ptr<MemImage> resampleDeformed(const SharedImageSet& set, int image, Resampling resampling);

}
