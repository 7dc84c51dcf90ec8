// The image-math trees of the toolbox's formulas, as builders over the formulas' leaves. The
// entry points that evaluate them are in ImageFormulas.h; these builders serve them and their
// tests. Each tree's kernels are instantiated once, in the unit of its formula
// (image_math/Families.h).
#pragma once

#include "image_math/Array.h"
#include "image_math/Coordinates.h"
#include "image_math/Expr.h"
#include "image_math/Families.h"
#include "image_math/Resample.h"

#include "host/image/SharedImage.h"

#include <utility>

namespace Talvenor::AnatomyPluginUtils::Trees {

// a := min(|a|, |b|) * sign(min(a, b)), in place in a.
inline auto signedDistanceUnion(const ImageMath::ImageArray& a, const ImageMath::ConstImageArray& b)
{
	return ImageMath::min(ImageMath::abs(a), ImageMath::abs(b)) * ImageMath::sign(ImageMath::min(a, b));
}

// 1 where the value is at most the threshold, else 0.
inline auto maskAtMost(const ImageMath::ImageArray& image, double threshold)
{
	return (image <= threshold).cast<float>();
}

// The image times an unsigned 8-bit mask.
inline auto multiplyByMask(const ImageMath::ImageArray& image, const ImageMath::ConstMaskArray& mask)
{
	return image * mask;
}

// value where the mask, resampled onto the label grid, is above one half; the label elsewhere.
inline auto paintLabel(const ImageMath::ImageArray& label, const ImageMath::internal::ResampleTpl<ImageMath::ConstImageArray, false>& mask,
					   float value)
{
	return (mask > ImageMath::Scalar<double>(0.5)).select(ImageMath::Scalar<float>(value), label);
}

// Per voxel (x, y, z, 1) * w over world coordinates: the weighted sums of a centre of mass.
inline auto weightedCentreSums(const ImageMath::Coordinates<const SharedImage>& coordinates, const ImageMath::ConstImageArray& weights)
{
	return ImageMath::combineChannels(coordinates, 1.0) * weights.streamChannels(4);
}

// The same with weight 1 where the value is above the threshold and 0 elsewhere.
inline auto thresholdedCentreSums(const ImageMath::Coordinates<const SharedImage>& coordinates, const ImageMath::ConstImageArray& values,
								  double threshold)
{
	return ImageMath::combineChannels(coordinates, 1.0) * (values > threshold).streamChannels(4);
}

template <auto Builder, class... Leaves>
using TreeOf = decltype(Builder(std::declval<const Leaves&>()...));

using SignedDistanceUnion = TreeOf<signedDistanceUnion, ImageMath::ImageArray, ImageMath::ConstImageArray>;
using MaskAtMost = TreeOf<maskAtMost, ImageMath::ImageArray, double>;
using MultiplyByMask = TreeOf<multiplyByMask, ImageMath::ImageArray, ImageMath::ConstMaskArray>;
using PaintLabel = TreeOf<paintLabel, ImageMath::ImageArray, ImageMath::internal::ResampleTpl<ImageMath::ConstImageArray, false>, float>;
using WeightedCentreSums = TreeOf<weightedCentreSums, ImageMath::Coordinates<const SharedImage>, ImageMath::ConstImageArray>;
using ThresholdedCentreSums = TreeOf<thresholdedCentreSums, ImageMath::Coordinates<const SharedImage>, ImageMath::ConstImageArray, double>;

}

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::SignedDistanceUnion);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::MaskAtMost);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::MultiplyByMask);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::PaintLabel);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::WeightedCentreSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(extern, ::Talvenor::AnatomyPluginUtils::Trees::ThresholdedCentreSums);
