// Rasterising a closed mesh onto an image grid, shared by the label-map and distance-volume
// algorithms.
#pragma once

#include "host/image/ImageDescriptorWorld.h"

#include <cstdint>

namespace Talvenor {

class Mesh;

namespace Processing {

// Writes 1 into every voxel of `into` (one unsigned 8-bit element per voxel of `grid`) whose
// centre lies inside the mesh, and 0 into every other voxel. The mesh is taken into the grid's
// pixel index space first, so grids of any orientation work. False (nothing written) for a mesh
// without faces.
bool rasteriseMesh(const Mesh& mesh, const ImageDescriptorWorld& grid, std::uint8_t* into);

// A box of voxels of a grid: the first voxel's index and the size.
struct VoxelBox
{
	Eigen::Vector3i first = Eigen::Vector3i::Zero();
	Eigen::Vector3i size = Eigen::Vector3i::Zero();
};

// The voxels of the grid whose centres may lie inside the mesh: its box in the grid's index
// space, one voxel wider on every side (so that the box's outer voxels are outside the mesh
// wherever they are not the grid's own), clipped to the grid. At least one voxel, also for a mesh
// wholly outside the grid; the whole grid for a mesh with coordinates that are not finite.
VoxelBox voxelsAroundMesh(const Mesh& mesh, const ImageDescriptorWorld& grid);

// As rasteriseMesh, for the voxels of `box` only: `into` holds one element per voxel of the box,
// ordered as an image of the box's size. Each voxel gets the value it gets on the whole grid.
bool rasteriseMesh(const Mesh& mesh, const ImageDescriptorWorld& grid, const VoxelBox& box, std::uint8_t* into);

// An axis-aligned grid of cubic voxels (edge `spacing` in millimetres) over the world box of
// the mesh, widened by `margin` voxels on every side. Null descriptor (width 0) for a mesh
// without vertices or a spacing that is not finite and positive, or a grid of more than
// `maxVoxels` voxels.
ImageDescriptorWorld gridAroundMesh(const Mesh& mesh, double spacing, int margin, std::int64_t maxVoxels);

// The size of that grid along each axis, without a limit, as numbers that may pass any integer
// (infinite where the spacing is too small to count); zero for a mesh without vertices or a
// spacing that is not finite and positive.
Eigen::Vector3d gridSizeAroundMesh(const Mesh& mesh, double spacing, int margin);

}
}
