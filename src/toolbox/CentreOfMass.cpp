// Both centre-of-mass formulas: the sums of (x, y, z, 1) weighted by the image's channel 0 or by
// [channel 0 > t], in one reduction over the voxels.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"

#include <cmath>
#include <limits>
#include <new>

namespace Talvenor::AnatomyPluginUtils {

namespace {

using namespace ImageMath;

Eigen::VectorXd weightedSums(const SharedImage& image)
{
	const auto coordinates = makeCoordinates(image, WorldCoordinates);
	const ConstImageArray weights(image);
	const auto reduction = sum(combineChannels(coordinates, 1.0) * weights.streamChannels(4));
	return reduction.evalImplSharedImage(nullptr);
}

// The GPU compares against a single-precision uniform. The largest float not above t counts the
// same single-precision values as t itself (nothing lies strictly between the two), so both
// paths count the same voxels; a rounded-to-nearest uniform could count values just above it
// that are not above t.
double floatNotAbove(double t)
{
	float f = static_cast<float>(t);
	if (static_cast<double>(f) > t)
		f = std::nextafter(f, -std::numeric_limits<float>::infinity());
	return static_cast<double>(f);
}

Eigen::VectorXd thresholdedSums(const SharedImage& image, double t)
{
	const auto coordinates = makeCoordinates(image, WorldCoordinates);
	const ConstImageArray values(image);
	const auto build = [&](double threshold) {
		return sum(combineChannels(coordinates, 1.0) * (values > threshold).streamChannels(4));
	};
	const auto exact = build(t);
	Eigen::VectorXd result;
	if (!exact.checkSharedImage())
		return result;
	if (build(floatNotAbove(t)).reduceGl(result, nullptr))
		return result;
	return exact.evalCpu(nullptr);
}

}

Eigen::Vector4d centerOfMass(const SharedImage& image, std::optional<double> threshold)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const Eigen::Vector4d none(nan, nan, nan, 0.0);
	Eigen::VectorXd sums;
	try
	{
		sums = threshold ? thresholdedSums(image, *threshold) : weightedSums(image);
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Centre of mass: not enough memory");
		return none;
	}
	// A sum that could not run yields nothing; a partial result is never read.
	if (sums.size() != 4)
		return none;
	const Eigen::Vector3d& spacing = image.descriptor().spacing;
	Eigen::Vector4d result;
	result << sums.head<3>() / sums[3], spacing[0] * spacing[1] * spacing[2] * sums[3];
	return result;
}

}
