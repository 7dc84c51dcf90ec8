// Reproducible random sampling: distinct indices drawn with a caller's generator, and world
// positions of foreground voxels of a label image drawn with a fixed seed.
#pragma once

#include <Eigen/Core>

#include <set>
#include <vector>

namespace Talvenor {

class SharedImage;

namespace Random {
class Generator;
}

namespace AnatomyPluginUtils {

// min(k, n) distinct indices of [0, n). With k ≥ n all indices without a draw; with more than
// half wanted, indices are erased from the full set until k remain; otherwise draws are inserted
// until k are held. Negative n or k give an empty set (logged, level 4).
std::set<int> getRandomIndices(int n, int k, Random::Generator& generator);

// World positions of a random subset of the foreground voxels (channel 1 above 0.5 for floating
// types, above 0 for signed and non-zero for unsigned integer types), about `fraction` samples
// per cubic millimetre of foreground and at least one, in scan order (z, then y, then x). The
// same image always yields the same points (seed 11). `unused` does not influence the result.
// An image with fewer than two channels, without memory, of another pixel type, or a fraction
// that is not finite gives an empty list (logged, level 4, except for the pixel type).
std::vector<Eigen::Vector3d> getRandomLabelCoords(const SharedImage& image, const Eigen::Vector3i& unused, double fraction);

}
}
