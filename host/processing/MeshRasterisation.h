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

// An axis-aligned grid of cubic voxels (edge `spacing` in millimetres) over the world box of
// the mesh, widened by `margin` voxels on every side. Null descriptor (width 0) for a mesh
// without vertices or a spacing that is not finite and positive, or a grid of more than
// `maxVoxels` voxels.
ImageDescriptorWorld gridAroundMesh(const Mesh& mesh, double spacing, int margin, std::int64_t maxVoxels);

}
}
