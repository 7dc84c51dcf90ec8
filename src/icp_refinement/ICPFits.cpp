#include "icp_refinement/ICPPoints.h"

#include "model/SimilarityFitting.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace Talvenor::ASCRegistrationMethods::ICPUtils {

PointsWithMetadata::PointsWithMetadata(AnatomyPlugin::ContentType contentType, const std::string& identifier, const std::string& key,
									   std::vector<Eigen::Vector3d> points)
	: identifier(identifier)
	, key(key)
	, contentType(contentType)
	, points(std::move(points))
{
}

PairedPointsWithMetadataVector::PairedPointsWithMetadataVector(const std::vector<PointsWithMetadata>& source,
															   const std::vector<PointsWithMetadata>& target,
															   const std::vector<std::vector<double>>& pointWeights)
	: source(source)
	, target(target)
	, pointWeights(pointWeights)
{
	classOffsets.reserve(source.size() + 1);
	classOffsets.push_back(0);
	for (const PointsWithMetadata& c : source)
		classOffsets.push_back(classOffsets.back() + static_cast<std::int32_t>(c.points.size()));
}

double robustWeight(double residual, double sigma)
{
	if (!(sigma > 0.0) || !std::isfinite(sigma))
		return 1.0;
	const double q = residual / sigma;
	return 1.0 / (q * q + 1.0);
}

namespace {

// The median of the values, which are reordered: rank floor(n/2) by selection, averaged with the
// largest value below it when n is even.
double median(std::vector<double>& values)
{
	if (values.empty())
		return 0.0;
	const std::size_t mid = values.size() / 2;
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
	const double upper = values[mid];
	if (values.size() % 2 == 1)
		return upper;
	const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
	return 0.5 * (lower + upper);
}

}

double medianOfMedians(const std::vector<std::tuple<double, int, double>>& residuals)
{
	std::unordered_map<int, std::vector<double>> groups;
	for (const auto& [r, k, p] : residuals)
		groups[k].push_back(r);
	std::vector<double> medians;
	medians.reserve(groups.size());
	for (auto& [k, values] : groups)
		medians.push_back(median(values));
	return median(medians);
}

namespace {

// Everything the five fits read of their arguments, gathered before any of them writes `result`.
struct WeightedPairs
{
	std::vector<Eigen::Vector3d> x;  // source points
	std::vector<Eigen::Vector3d> y;  // target points
	std::vector<double> w;
	Eigen::Vector3d xMean = Eigen::Vector3d::Zero();
	Eigen::Vector3d yMean = Eigen::Vector3d::Zero();
	double total = 0.0;
	std::vector<std::tuple<double, int, double>> residuals;  // of the robust weights

	// Empty, its memory kept for the next fit.
	void clear()
	{
		x.clear();
		y.clear();
		w.clear();
		residuals.clear();
		xMean.setZero();
		yMean.setZero();
		total = 0.0;
	}
};

// False when no correspondence carries weight.
bool gather(const PairedPointsWithMetadataVector& pairs, const Eigen::Matrix4d& current, const Correspondences& correspondences,
			const std::vector<double>& classWeights, bool robust, WeightedPairs& out)
{
	const std::size_t n = correspondences.size();
	out.x.resize(n);
	out.y.resize(n);
	out.w.resize(n);
	std::vector<std::tuple<double, int, double>>& residuals = out.residuals;
	if (robust)
		residuals.resize(n);
	const Eigen::Matrix3d a = current.topLeftCorner<3, 3>();
	const Eigen::Vector3d b = current.topRightCorner<3, 1>();
	for (std::size_t i = 0; i < n; ++i)
	{
		const auto [k, j] = correspondences[i];
		const Eigen::Vector3d& x = pairs.source[static_cast<std::size_t>(k)].points[static_cast<std::size_t>(j)];
		const Eigen::Vector3d& y = pairs.target[static_cast<std::size_t>(k)].points[static_cast<std::size_t>(j)];
		const double p = pairs.pointWeights[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
		out.x[i] = x;
		out.y[i] = y;
		out.w[i] = p * classWeights[static_cast<std::size_t>(k)];
		if (robust)
			residuals[i] = {(a * x + b - y).norm(), k, p};
	}
	if (robust)
	{
		const double sigma = 1.4826 * medianOfMedians(residuals);
		for (std::size_t i = 0; i < n; ++i)
		{
			const double f = robustWeight(std::get<0>(residuals[i]), sigma);
			out.w[i] *= f * f;
		}
	}
	for (std::size_t i = 0; i < n; ++i)
	{
		out.total += out.w[i];
		out.xMean += out.w[i] * out.x[i];
		out.yMean += out.w[i] * out.y[i];
	}
	if (!(out.total > 0.0))
		return false;
	out.xMean /= out.total;
	out.yMean /= out.total;
	return true;
}

Eigen::Matrix4d affine(const Eigen::Matrix3d& linear, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = linear;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

Eigen::Matrix4d translationFit(const WeightedPairs& d)
{
	return affine(Eigen::Matrix3d::Identity(), d.yMean - d.xMean);
}

Eigen::Matrix3d crossCovariance(const WeightedPairs& d)
{
	Eigen::Matrix3d k = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < d.w.size(); ++i)
		k += d.w[i] * (d.y[i] - d.yMean) * (d.x[i] - d.xMean).transpose();
	return k;
}

// Weighted second moments of the sources and of the targets about their means.
std::pair<Eigen::Matrix3d, Eigen::Matrix3d> moments(const WeightedPairs& d)
{
	Eigen::Matrix3d source = Eigen::Matrix3d::Zero();
	Eigen::Matrix3d target = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < d.w.size(); ++i)
	{
		source += d.w[i] * (d.x[i] - d.xMean) * (d.x[i] - d.xMean).transpose();
		target += d.w[i] * (d.y[i] - d.yMean) * (d.y[i] - d.yMean).transpose();
	}
	return {source, target};
}

// The proper rotation closest to K (a reflection flips the axis of the smallest singular value);
// correspondences that leave part of it open (one, two, on a line) turn nothing about that part.
Eigen::Matrix3d rotationOf(const WeightedPairs& d, const Eigen::Matrix3d& sourceMoments, const Eigen::Matrix3d& targetMoments)
{
	return AnatomyPluginUtils::rotationFromCrossCovariance(crossCovariance(d), sourceMoments, targetMoments);
}

Eigen::Matrix4d rigidFit(const WeightedPairs& d)
{
	const auto [sourceMoments, targetMoments] = moments(d);
	const Eigen::Matrix3d r = rotationOf(d, sourceMoments, targetMoments);
	return affine(r, d.yMean - r * d.xMean);
}

// The scale is the ratio of the weighted spreads, so it does not depend on the rotation found.
Eigen::Matrix4d rigidScalingFit(const WeightedPairs& d)
{
	const auto [sourceMoments, targetMoments] = moments(d);
	const double sourceSpread = sourceMoments.trace();
	// Coincident sources leave the scale undefined: their only sound image is a translation.
	if (!(sourceSpread > 0.0))
		return translationFit(d);
	const double s = std::sqrt(targetMoments.trace() / sourceSpread);
	const Eigen::Matrix3d sr = s * rotationOf(d, sourceMoments, targetMoments);
	return affine(sr, d.yMean - sr * d.xMean);
}

// The least-squares linear part A = K C^-1 (C the weighted source covariance), its singular values
// normalised so that their product is 1, with the reflection turned as in Rigid. The per-axis
// spreads along K's singular vectors decide the fall-back: they are not divided by the total
// weight, so the 1e-5 threshold applies to weighted sums of squared lengths. Taking the scales
// from A rather than from the ratio of those spreads keeps the fit exact for sources that do not
// spread equally in every direction; for sources that do, both give the same matrix.
Eigen::Matrix4d volumePreservingFit(const WeightedPairs& d)
{
	const Eigen::Matrix3d k = crossCovariance(d);
	const Eigen::JacobiSVD<Eigen::Matrix3d> svdK(k, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Vector3d a = Eigen::Vector3d::Zero();
	Eigen::Vector3d b = Eigen::Vector3d::Zero();
	Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < d.w.size(); ++i)
	{
		a += d.w[i] * (svdK.matrixV().transpose() * (d.x[i] - d.xMean)).cwiseAbs2();
		b += d.w[i] * (svdK.matrixU().transpose() * (d.y[i] - d.yMean)).cwiseAbs2();
		covariance += d.w[i] * (d.x[i] - d.xMean) * (d.x[i] - d.xMean).transpose();
	}
	if (a.cwiseAbs().minCoeff() <= 1e-5 || b.cwiseAbs().minCoeff() <= 1e-5)
		return rigidScalingFit(d);
	const Eigen::FullPivLU<Eigen::Matrix3d> lu(covariance);
	if (!lu.isInvertible())
		return rigidScalingFit(d);
	const Eigen::Matrix3d linear = k * lu.inverse();
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Vector3d s = svd.singularValues();
	const double c = std::pow(s.prod(), 0.3333333333333333);
	if (!(c > 0.0) || !std::isfinite(c))
		return rigidScalingFit(d);
	const Eigen::Matrix3d& u = svd.matrixU();
	const Eigen::Matrix3d& v = svd.matrixV();
	const double sign = u.determinant() * v.determinant();
	const Eigen::Matrix3d l = u * Eigen::Vector3d(s(0) / c, s(1) / c, sign * s(2) / c).asDiagonal() * v.transpose();
	return affine(l, d.yMean - l * d.xMean);
}

// Rows are multiplied by w itself, so a correspondence's squared residual counts with w^2 here.
Eigen::Matrix4d fullAffineFit(const WeightedPairs& d)
{
	const Eigen::Index n = static_cast<Eigen::Index>(d.w.size());
	if (n < 4)
		return rigidScalingFit(d);
	Eigen::MatrixXd system = Eigen::MatrixXd::Zero(3 * n, 12);
	Eigen::VectorXd rhs(3 * n);
	for (Eigen::Index i = 0; i < n; ++i)
	{
		const double w = d.w[static_cast<std::size_t>(i)];
		const Eigen::Vector3d& x = d.x[static_cast<std::size_t>(i)];
		for (Eigen::Index c = 0; c < 3; ++c)
		{
			system.block<1, 3>(3 * i + c, 4 * c) = w * x.transpose();
			system(3 * i + c, 4 * c + 3) = w;
			rhs(3 * i + c) = w * d.y[static_cast<std::size_t>(i)](c);
		}
	}
	const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(system);
	if (qr.rank() < 12)
		return rigidScalingFit(d);
	const Eigen::VectorXd solution = qr.solve(rhs);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = solution(4 * r + c);
	return m;
}

}

template <DeformationModel M>
bool fitMatrixToPoints(const PairedPointsWithMetadataVector& pairs, const Eigen::Matrix4d& current, const Correspondences& correspondences,
					   Eigen::Matrix4d& result, const std::vector<double>& classWeights, bool robust)
{
	// An ICP fits once or twice a pass: the gathered pairs keep their memory from one fit to the
	// next on the same thread instead of allocating and filling fresh pages every time. Only
	// ordinary sizes are kept that way, so that one huge fit does not hold its memory for good.
	thread_local WeightedPairs kept;
	WeightedPairs fresh;
	WeightedPairs& data = correspondences.size() <= (std::size_t(1) << 20) ? kept : fresh;
	data.clear();
	if (!gather(pairs, current, correspondences, classWeights, robust, data))
	{
		result = Eigen::Matrix4d::Identity();
		return false;
	}
	if constexpr (M == DeformationModel::Translation)
		result = translationFit(data);
	else if constexpr (M == DeformationModel::Rigid)
		result = rigidFit(data);
	else if constexpr (M == DeformationModel::RigidScaling)
		result = rigidScalingFit(data);
	else if constexpr (M == DeformationModel::VolumePreserving)
		result = volumePreservingFit(data);
	else
		result = fullAffineFit(data);
	return true;
}

template bool fitMatrixToPoints<DeformationModel::Translation>(const PairedPointsWithMetadataVector&, const Eigen::Matrix4d&,
															   const Correspondences&, Eigen::Matrix4d&, const std::vector<double>&, bool);
template bool fitMatrixToPoints<DeformationModel::Rigid>(const PairedPointsWithMetadataVector&, const Eigen::Matrix4d&, const Correspondences&,
														 Eigen::Matrix4d&, const std::vector<double>&, bool);
template bool fitMatrixToPoints<DeformationModel::RigidScaling>(const PairedPointsWithMetadataVector&, const Eigen::Matrix4d&,
																const Correspondences&, Eigen::Matrix4d&, const std::vector<double>&, bool);
template bool fitMatrixToPoints<DeformationModel::VolumePreserving>(const PairedPointsWithMetadataVector&, const Eigen::Matrix4d&,
																	const Correspondences&, Eigen::Matrix4d&, const std::vector<double>&, bool);
template bool fitMatrixToPoints<DeformationModel::FullAffine>(const PairedPointsWithMetadataVector&, const Eigen::Matrix4d&,
															  const Correspondences&, Eigen::Matrix4d&, const std::vector<double>&, bool);

}
