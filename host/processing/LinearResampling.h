// ITK's linear resampling of one float channel between two placed grids, behind plain arrays:
// ITK carries its own copy of Eigen, which must not meet the one the host's headers bring.
#pragma once

namespace Talvenor::Processing {

// Writes into `out` (outSize[0] · outSize[1] · outSize[2] floats, x fastest) the linear
// interpolation of `in` at the world position of every output voxel centre, 0 outside the input.
// Each grid is placed by its 4 x 4 pixel-index-to-world matrix, row by row. Throws what ITK
// throws (std::exception) and std::bad_alloc.
void resampleLinear(const float* in, const int inSize[3], const double inPixelToWorld[16], float* out, const int outSize[3],
					const double outPixelToWorld[16]);

}
