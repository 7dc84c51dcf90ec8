/*
 * Solves the weighted least-squares problem through its 4x4 normal equations. The weights are
 * brought onto the field's grid if needed, weightedMoments sums the products over the voxels, and
 * the normal matrix is inverted once its conditioning has passed a test. Each failure is logged
 * and gives an empty result.
 */
#include "icp_refinement/AffineFieldFit.h"

#include "icp_refinement/RefinementFormulas.h"

#include "host/core/Log.h"
#include "host/image/SharedImage.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace Talvenor::RefinementFormulas {

std::optional<Eigen::Matrix4d> fitMatrix(const SharedImage& field, const SharedImage& weights)
{
	const char* const kAffineFieldFitCategory = "AnatomyPlugin.ASImageBasedRefine";
	// Weights already on the field's grid are read as they are: resampling them there would only
	// copy them, at the cost of a trilinear read per voxel.
	const ImageDescriptor& w = weights.descriptor();
	const bool onGrid = w.pixelType == PixelFloat && w.channels == 1 && weights.mem() &&
						weights.descriptorWorld().isApprox(field.descriptorWorld(), ImageDescriptorWorld::CompareGrid);
	std::unique_ptr<SharedImage> resampled = onGrid ? nullptr : resampleWeightsOntoField(weights, field);
	if (!onGrid && !resampled)
	{
		Log::error(kAffineFieldFitCategory, "Failed to resample the weights onto the displacement field");
		return std::nullopt;
	}
	const std::optional<WeightedMoments> sums = weightedMoments(field, onGrid ? weights : *resampled);
	if (!sums)
	{
		Log::error(kAffineFieldFitCategory, "Failed to sum the weighted moments of the displacement field");
		return std::nullopt;
	}
	const Eigen::Vector4d& h = sums->homogeneous;
	const Eigen::Vector3d& s = sums->squares;
	// The layout below fixes the order of these sums as xy, yz, xz, so x-z sits in c.z().
	const Eigen::Vector3d& c = sums->crossProducts;
	Eigen::Matrix4d normal;
	normal << s.x(), c.x(), c.z(), h.x(),
		c.x(), s.y(), c.y(), h.y(),
		c.z(), c.y(), s.z(), h.z(),
		h.x(), h.y(), h.z(), h.w();
	// A fit that the weighted positions do not pin down would be noise, or NaN.
	const Eigen::Vector4d singular = Eigen::JacobiSVD<Eigen::Matrix4d>(normal).singularValues();
	// The singular values come sorted from largest to smallest, and the negated comparison also
	// rejects NaN. A single weighted voxel gives a matrix of rank 1 and ends here.
	if (!normal.allFinite() || !(singular(3) > 0.0) || singular(0) / singular(3) > 1e12)
	{
		Log::error(kAffineFieldFitCategory, "The displacement field's weights do not determine an affine map");
		return std::nullopt;
	}
	const Eigen::Matrix4d inverse = normal.inverse();
	Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
	// The three displacement components share one normal matrix, so one inverse yields all three
	// rows; the last row stays that of the identity.
	for (int k = 0; k < 3; ++k)
		result.row(k) = (inverse * sums->field[static_cast<std::size_t>(k)]).transpose();
	if (!result.allFinite())
	{
		Log::error(kAffineFieldFitCategory, "The displacement field's weights do not determine an affine map");
		return std::nullopt;
	}
	return result;
}

}
