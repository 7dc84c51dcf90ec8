// The host's linear registration of two volumes by their normalised correlation, behind an
// interface of plain arrays that the bench's ITK peer shares. Nothing here throws: failures come
// back as false with a message.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace Talvenor::CorrelationRegistration {

// One scalar volume placed in the world: voxel (i, j, k) sits at origin + direction * (i, j, k) * spacing.
struct Volume
{
	std::array<int, 3> size{};
	std::array<double, 3> spacing{};
	std::array<double, 3> origin{};
	std::array<double, 9> direction{};  // row-major 3x3
	std::vector<float> values;           // x fastest
};

// Linear registration of `moving` onto `fixed`, affine or, without it, a similarity: normalised
// correlation, fitted by damped Gauss-Newton steps (each moving no sample by more than a voxel)
// on a pyramid of up to three levels (each axis shrunk only while it keeps 8 voxels), at most
// 32,768 sampled voxels per level, the sums over the samples shared among the cores. The search
// starts from the best, on the coarsest level, of no move, the centres of mass matched, and the
// second-moment axes matched too at the size ratio the moments give; the starts that match it about
// as well are searched from too, and a valley of theirs that fits better wins. Label maps (a few distinct
// whole values) are registered through their smoothed images with a margin of background about
// them, so that a slab of a single slice is placed too; other images thinner than 4 voxels are
// refused. Other images whose noise (measured from their values' fourth differences) exceeds
// 0.2 % of their range are both smoothed by a Gaussian of two fixed voxels (the moving one's
// widened by the size ratio). The affine search refines the similarity on the finest level and
// is kept only where it removes a fifth of the misfit the noise leaves unexplained and far more
// than fitting the noise alone would, and where it turns the content more than 5 degrees from
// where the similarity put it, only where it removes half of that misfit. A result stretched or
// squeezed more than twice against its start's scale is refused. `transform` receives the 4x4
// row-major matrix T taking fixed world points to moving world points.
//
// Content that matches itself after a turn (a half turn about an axis of its moments, or what such
// turns combine to) fits in several placements, which the images cannot tell apart: of those that
// fit as well as the best, the one turned least from the moving image's own placement is kept,
// and `alsoFitting`, when given, receives the others (similarities, as `transform`), nearest no
// turn first.
bool linearRegistration(const Volume& fixed, const Volume& moving, bool affine, std::array<double, 16>& transform, std::string& error,
	std::vector<std::array<double, 16>>* alsoFitting = nullptr);

}
