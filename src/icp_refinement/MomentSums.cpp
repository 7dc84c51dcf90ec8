// The weighted-moment sums of the refinement's affine fit, instantiated for every element type
// in this one unit.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "host/image/SharedImage.h"

#include <fmt/format.h>

#include <array>

namespace Talvenor::RefinementFormulas {

namespace {

// The sums of one tree per group on the GPU, or false when it declines any of them.
template <class... R>
bool sumOnGpu(std::array<Eigen::VectorXd, sizeof...(R)>& into, const R&... reductions)
{
	std::size_t k = 0;
	return (... && reductions.reduceGl(into[k++], nullptr));
}

}

std::optional<WeightedMoments> weightedMoments(const SharedImage& field, const SharedImage& weights)
{
	using namespace ImageMath;
	const ImageDescriptor& f = field.descriptor();
	const ImageDescriptor& w = weights.descriptor();
	// The weights are read at the field's voxels, so both must share the grid.
	if (f.channels < 3 || w.channels != 1 || f.width != w.width || f.height != w.height || f.slices != w.slices)
	{
		internal::refuse(fmt::format("Image math: no weighted moments of a field {} with weights {}", internal::describe(f),
									 internal::describe(w)));
		return std::nullopt;
	}
	const auto coordinates = makeCoordinates(field, WorldCoordinates);
	const ConstImageArray fieldLeaf(field);
	const ConstImageArray weightLeaf(weights);
	const auto homogeneous = sum(homogeneousSumTree(coordinates, weightLeaf));
	const auto squares = sum(squareSumTree(coordinates, weightLeaf));
	const auto cross = sum(crossProductSumTree(coordinates, weightLeaf));
	const auto field0 = sum(fieldSumTree(coordinates, fieldLeaf, 0, weightLeaf));
	const auto field1 = sum(fieldSumTree(coordinates, fieldLeaf, 1, weightLeaf));
	const auto field2 = sum(fieldSumTree(coordinates, fieldLeaf, 2, weightLeaf));
	if (!homogeneous.checkSharedImage() || !squares.checkSharedImage() || !cross.checkSharedImage() || !field0.checkSharedImage() ||
		!field1.checkSharedImage() || !field2.checkSharedImage())
		return std::nullopt;
	WeightedMoments moments;
	std::array<Eigen::VectorXd, 6> gpu;
	if (sumOnGpu(gpu, homogeneous, squares, cross, field0, field1, field2))
	{
		if (gpu[0].size() != 4 || gpu[1].size() != 3 || gpu[2].size() != 3 || gpu[3].size() != 4 || gpu[4].size() != 4 || gpu[5].size() != 4)
			return std::nullopt;
		moments.homogeneous = gpu[0];
		moments.squares = gpu[1];
		moments.crossProducts = gpu[2];
		for (std::size_t c = 0; c < 3; ++c)
			moments.field[c] = gpu[c + 3];
		return moments;
	}
	// On the CPU every voxel is read twice rather than six times: one pass per group of sums.
	const Eigen::VectorXd coordinateSums = sum(coordinateMomentsTree(coordinates, weightLeaf)).evalCpu(nullptr);
	const Eigen::VectorXd fieldSums = coordinateSums.size() == 10 ? sum(fieldMomentsTree(coordinates, fieldLeaf, weightLeaf)).evalCpu(nullptr) : Eigen::VectorXd();
	if (coordinateSums.size() != 10 || fieldSums.size() != 12)
		return std::nullopt;
	moments.homogeneous = coordinateSums.head<4>();
	moments.squares = coordinateSums.segment<3>(4);
	moments.crossProducts = coordinateSums.tail<3>();
	for (std::size_t c = 0; c < 3; ++c)
		moments.field[c] = fieldSums.segment<4>(4 * static_cast<Eigen::Index>(c));
	return moments;
}

}
