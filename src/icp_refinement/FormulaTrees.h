// The image-math trees of the image-based refinement, as builders over any leaf: the distance
// channel and the distance weight over an image, an image set or a typed leaf, and the four
// weighted-moment sums of the affine fit of a displacement field. The entry points that
// evaluate them are in RefinementFormulas.h; these builders serve them and their tests. The
// kernels of the trees the entry points evaluate are instantiated once (image_math/Families.h).
#pragma once

#include "image_math/ImageMath.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Talvenor::RefinementFormulas {

// Distances at or below 0 give 1, falling linearly to 0 at this distance and staying 0 beyond.
constexpr double kDistanceChannelRange = 4.0;

// 1 - min(max(d, 0), 4) / 4. A NaN distance stays NaN (max and min pass a NaN operand on).
template <class D>
auto distanceChannel(const ImageMath::ExprBaseTpl<D>& d)
{
	using namespace ImageMath;
	return (-min(max(d.derived(), 0), kDistanceChannelRange)) / kDistanceChannelRange + 1.0;
}

// exp(-s / decay) with s = d where d - margin > 0 and s = 0 elsewhere: the exponent uses d
// itself, so the weight drops from 1 to exp(-margin / decay) at the margin. A NaN distance
// fails the comparison and gets weight 1.
template <class D>
auto distanceWeight(const ImageMath::ExprBaseTpl<D>& d, double margin, double decay)
{
	using namespace ImageMath;
	return exp((-1.0 / decay) * ((d.derived() - margin) > 0.0).select(d.derived(), 0.0));
}

// Trees of the weighted-moment sums over world coordinates x = (x, y, z) of the field's voxels,
// homogeneous coordinates (x, y, z, 1), the weight w and field channel f. Channels:
//   homogeneous:   w*x, w*y, w*z, w
//   squares:       w*x*x, w*y*y, w*z*z
//   cross:         w*x*y, w*y*z, w*z*x
//   field channel: w*f*x, w*f*y, w*f*z, w*f
template <class C, class W>
auto homogeneousSumTree(const C& coordinates, const W& weights)
{
	return ImageMath::combineChannels(coordinates, 1.0) * weights.channels({0, 0, 0, 0});
}

template <class C, class W>
auto squareSumTree(const C& coordinates, const W& weights)
{
	return (coordinates * coordinates) * weights.channels({0, 0, 0});
}

template <class C, class W>
auto crossProductSumTree(const C& coordinates, const W& weights)
{
	return (coordinates * coordinates.channels({1, 2, 0})) * weights.channels({0, 0, 0});
}

template <class C, class F, class W>
auto fieldSumTree(const C& coordinates, const F& field, std::uint64_t fieldChannel, const W& weights)
{
	return (field.channels({fieldChannel}).channels({0, 0, 0, 0}) * ImageMath::combineChannels(coordinates, 1.0)) *
		   weights.channels({0, 0, 0, 0});
}

// The same sums as two trees of more than four channels, for one pass each on the CPU (the GPU
// texts hold four channels at most). Each channel multiplies the same values in the same order
// as its tree above, so the sums are the same to the bit.
//   coordinate moments: w*x, w*y, w*z, w, w*x*x, w*y*y, w*z*z, w*x*y, w*y*z, w*z*x
//   field moments:      the field channel trees of channels 0, 1 and 2, one after the other
template <class C, class W>
auto coordinateMomentsTree(const C& coordinates, const W& weights)
{
	const auto homogeneous = ImageMath::combineChannels(coordinates, 1.0);
	return (homogeneous.channels({0, 1, 2, 3, 0, 1, 2, 0, 1, 2}) * homogeneous.channels({3, 3, 3, 3, 0, 1, 2, 1, 2, 0})) *
		   weights.channels({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

template <class C, class F, class W>
auto fieldMomentsTree(const C& coordinates, const F& field, const W& weights)
{
	return (field.channels({0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}) *
			ImageMath::combineChannels(coordinates, 1.0).channels({0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3})) *
		   weights.channels({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// The trees the entry points evaluate, over their leaves: distances of an image set or an
// image, a field and its weights on the field's grid, the world coordinates of its voxels.
namespace Trees {

using Set = ImageMath::ImageSetArray;
using Image = ImageMath::ImageArray;
using Leaf = ImageMath::ConstImageArray;
using World = ImageMath::Coordinates<const SharedImage>;

using DistanceChannelOfSet = decltype(distanceChannel(std::declval<const Set&>()));
using DistanceChannel = decltype(distanceChannel(std::declval<const Image&>()));
using DistanceWeight = decltype(distanceWeight(std::declval<const Image&>(), 0.0, 0.0));
using HomogeneousSums = decltype(homogeneousSumTree(std::declval<const World&>(), std::declval<const Leaf&>()));
using SquareSums = decltype(squareSumTree(std::declval<const World&>(), std::declval<const Leaf&>()));
using CrossProductSums = decltype(crossProductSumTree(std::declval<const World&>(), std::declval<const Leaf&>()));
using FieldSums = decltype(fieldSumTree(std::declval<const World&>(), std::declval<const Leaf&>(), 0, std::declval<const Leaf&>()));
using CoordinateMoments = decltype(coordinateMomentsTree(std::declval<const World&>(), std::declval<const Leaf&>()));
using FieldMoments = decltype(fieldMomentsTree(std::declval<const World&>(), std::declval<const Leaf&>(), std::declval<const Leaf&>()));

}

}

TALVENOR_IMAGEMATH_IMAGE_SET_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::DistanceChannelOfSet);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::DistanceChannel);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::DistanceWeight);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::HomogeneousSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::SquareSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::CrossProductSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::FieldSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::CoordinateMoments);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::RefinementFormulas::Trees::FieldMoments);
