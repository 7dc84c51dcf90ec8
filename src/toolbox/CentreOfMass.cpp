// Both centre-of-mass formulas: the sums of (x, y, z, 1) weighted by the image's channel 0 or by
// [channel 0 > t], in one reduction over the voxels.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"
#include "toolbox/FormulaSupport.h"
#include "toolbox/FormulaTrees.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/MemImage.h"
#include "host/image/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace Talvenor::AnatomyPluginUtils {

namespace {

using namespace ImageMath;

// The four sums of a float or double image whose elements are its values, in CPU memory, in one
// pass: world x, y and z times the mass, and the mass, where the mass of a voxel is mass(channel 0).
// The products and the order of the additions are those of the engine's reduction of the
// formula's tree, so the sums equal the engine's to the bit. False for any other image.
template <class Mass>
bool sumsInOnePass(const SharedImage& image, const Mass& mass, Eigen::VectorXd& sums)
{
	const ImageDescriptor& d = image.descriptor();
	if ((d.pixelType != PixelFloat && d.pixelType != PixelDouble) || d.shift != 0.0 || d.scale != 1.0)
		return false;
	const auto memory = image.sharedMem();
	if (!memory || memory->descriptor().pixelType != d.pixelType)
		return false;
	const Eigen::Matrix4d m = internal::CoordinatesImpl::forImage(image, WorldCoordinates).voxelToValue();
	const std::int64_t stride = d.channels;
	const auto run = [&](const auto* elements) {
		sums = internal::sumRowsInVoxelOrder(d, 4, [&](double* into, std::int64_t v, std::int64_t rowEnd, int x0, int y, int z) {
			double s[4] = {into[0], into[1], into[2], into[3]};
			// The part of each coordinate that stays the same along the row, grouped as the
			// coordinates leaf groups it.
			const double rowX = m(0, 1) * y + (m(0, 2) * z + m(0, 3));
			const double rowY = m(1, 1) * y + (m(1, 2) * z + m(1, 3));
			const double rowZ = m(2, 1) * y + (m(2, 2) * z + m(2, 3));
			int x = x0;
			for (std::int64_t k = v; k < rowEnd; ++k, ++x)
			{
				const double weight = mass(static_cast<double>(elements[k * stride]));
				s[0] += (m(0, 0) * x + rowX) * weight;
				s[1] += (m(1, 0) * x + rowY) * weight;
				s[2] += (m(2, 0) * x + rowZ) * weight;
				s[3] += 1.0 * weight;
			}
			std::copy_n(s, 4, into);
		});
	};
	if (d.pixelType == PixelFloat)
		run(memory->typed<float>()->pointer());
	else
		run(memory->typed<double>()->pointer());
	return true;
}

Eigen::VectorXd weightedSums(const SharedImage& image)
{
	const auto coordinates = makeCoordinates(image, WorldCoordinates);
	const ConstImageArray weights(image);
	const auto reduction = sum(Trees::weightedCentreSums(coordinates, weights));
	Eigen::VectorXd result;
	if (!reduction.checkSharedImage() || reduction.reduceGl(result, nullptr))
		return result;
	if (sumsInOnePass(image, [](double value) { return value; }, result))
		return result;
	return reduction.evalCpu(nullptr);
}

Eigen::VectorXd thresholdedSums(const SharedImage& image, double t)
{
	const auto coordinates = makeCoordinates(image, WorldCoordinates);
	const ConstImageArray values(image);
	const auto build = [&](double threshold) {
		return sum(Trees::thresholdedCentreSums(coordinates, values, threshold));
	};
	const auto exact = build(t);
	Eigen::VectorXd result;
	if (!exact.checkSharedImage())
		return result;
	if (build(detail::floatNotAbove(t)).reduceGl(result, nullptr))
		return result;
	if (sumsInOnePass(image, [t](double value) { return value > t ? 1.0 : 0.0; }, result))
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

TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::WeightedCentreSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::ThresholdedCentreSums);
