// The image-math trees of the image-based refinement, as builders over any leaf: the distance
// channel and the distance weight over an image, an image set or a typed leaf, and the four
// weighted-moment sums of the affine fit of a displacement field. The entry points that
// evaluate them are in RefinementFormulas.h; these builders serve them and their tests.
#pragma once

#include "image_math/ImageMath.h"

#include <cstdint>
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

}
