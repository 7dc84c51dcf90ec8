// The exact Euclidean distance transform of a binary mask: for every voxel, the distance to the
// nearest voxel centre of the mask's objects, on the grid's spacing.
#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace Talvenor::Processing {

// For every voxel of a mask of size[0] · size[1] · size[2] bytes (x fastest), the distance in
// millimetres to the nearest voxel centre holding `object`, written into `distances` (as many
// floats); infinity everywhere when no voxel holds it. The voxels holding `object` get 0.
// Exact (the separable lower-envelope transform, row, column and slice after another), and run
// on every thread OpenMP gives.
void distanceToObject(const std::uint8_t* mask, const int size[3], const Eigen::Vector3d& spacing, std::uint8_t object, float* distances);

}
