// The weighted-moment sums of the refinement's affine fit, instantiated for every element type
// in this one unit.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "host/image/SharedImage.h"

#include <fmt/format.h>

namespace Talvenor::RefinementFormulas {

namespace {

// One sum of the expected channel count, or false with the result left alone.
template <class E, class V>
bool sumInto(const ImageMath::ExprBaseTpl<E>& tree, V& into)
{
	const Eigen::VectorXd sums = ImageMath::sum(tree).eval();
	if (sums.size() != into.size())
		return false;
	into = sums;
	return true;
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
	WeightedMoments moments;
	if (!sumInto(homogeneousSumTree(coordinates, weightLeaf), moments.homogeneous) ||
		!sumInto(squareSumTree(coordinates, weightLeaf), moments.squares) ||
		!sumInto(crossProductSumTree(coordinates, weightLeaf), moments.crossProducts))
		return std::nullopt;
	for (std::uint64_t c = 0; c < 3; ++c)
		if (!sumInto(fieldSumTree(coordinates, fieldLeaf, c, weightLeaf), moments.field[c]))
			return std::nullopt;
	return moments;
}

}
