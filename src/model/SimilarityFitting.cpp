#include "model/SimilarityFitting.h"

#include "host/core/Log.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// Spreads below this sum of squared norms (in squared world units) count as degenerate.
constexpr double singularSpread = 1e-6;

thread_local std::vector<const std::string*> t_subjects;
thread_local std::optional<std::set<std::string>> t_warned;

void warnSingular(bool sourceDegenerate)
{
	std::string text = sourceDegenerate ? "Warning: singular transformation" : "Warning, singular transformation";
	if (!t_subjects.empty())
		text += " of " + *t_subjects.back() + (sourceDegenerate ? ": its points coincide while their targets do not" : ": its points collapse onto one point");
	if (t_warned && !t_warned->insert(text).second)
		return;
	Log::warning("", text);
}

std::nullopt_t overflowed()
{
	Log::error("", "fitScaledIso3: the fit overflowed; coordinates are too large");
	return std::nullopt;
}

ScaledIso3 centroidTranslation(const Eigen::Vector3d& sourceCentroid, const Eigen::Vector3d& targetCentroid)
{
	ScaledIso3 result(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), targetCentroid - sourceCentroid, 1.0);
	result.recenter(sourceCentroid);
	return result;
}

}

FitSubject::FitSubject(std::string subject)
	: m_subject(std::move(subject))
{
	t_subjects.push_back(&m_subject);
}

FitSubject::~FitSubject()
{
	t_subjects.pop_back();
}

SingularFitWarningsOnce::SingularFitWarningsOnce()
	: m_outermost(!t_warned)
{
	if (m_outermost)
		t_warned.emplace();
}

SingularFitWarningsOnce::~SingularFitWarningsOnce()
{
	if (m_outermost)
		t_warned.reset();
}

namespace {

std::optional<ScaledIso3> fitUnlessOverflowing(Eigen::Matrix3Xd source, Eigen::Matrix3Xd target, bool estimateScale, bool useCentroids,
											  DegenerateSets degenerate)
{
	if (source.cols() == 0)
	{
		Log::warning("", "Called fitScaledE3 with no data");
		return ScaledIso3();
	}
	if (source.cols() != target.cols())
	{
		Log::error("", fmt::format("fitScaledIso3: {} source points but {} target points", source.cols(), target.cols()));
		return ScaledIso3();
	}
	if (!source.allFinite() || !target.allFinite())
	{
		Log::error("", "fitScaledIso3: point coordinates must be finite");
		return ScaledIso3();
	}

	if (source.cols() == 1 && useCentroids)
	{
		const Eigen::Vector3d p = source.col(0);
		ScaledIso3 result(p);
		result.translation = target.col(0) - p;
		return result;
	}

	const Eigen::Vector3d sourceCentroid = source.rowwise().mean();
	const Eigen::Vector3d targetCentroid = target.rowwise().mean();
	if (useCentroids)
	{
		source.colwise() -= sourceCentroid;
		target.colwise() -= targetCentroid;
	}

	double s = 1.0;
	if (estimateScale)
	{
		const double sourceSpread = source.squaredNorm();
		const double targetSpread = target.squaredNorm();
		const bool sourceDegenerate = sourceSpread < singularSpread;
		const bool targetDegenerate = targetSpread < singularSpread;
		if (degenerate == DegenerateSets::Warn && sourceDegenerate != targetDegenerate)
			warnSingular(sourceDegenerate);
		if ((sourceDegenerate || targetDegenerate) && useCentroids)
			return centroidTranslation(sourceCentroid, targetCentroid);
		s = std::sqrt(targetSpread / sourceSpread);
		// A source of no spread at all has no scale to compare with: keep the scale at 1.
		if (!std::isfinite(s))
			s = 1.0;
		source *= s;
	}

	const Eigen::Matrix3d covariance = target * source.transpose();
	if (!covariance.allFinite())
		return overflowed();
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Matrix3d& u = svd.matrixU();
	const Eigen::Matrix3d& v = svd.matrixV();
	const double d = u.partialPivLu().determinant() * v.partialPivLu().determinant();
	const Eigen::Matrix3d rotation = u * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * v.transpose();
	const Eigen::Vector3d translation = useCentroids ? Eigen::Vector3d(targetCentroid - rotation * (s * sourceCentroid)) : Eigen::Vector3d::Zero();
	if (!translation.allFinite())
		return overflowed();

	ScaledIso3 result(Eigen::Vector3d::Zero(), rotation, translation, s);
	if (useCentroids)
		result.recenter(sourceCentroid);
	return result;
}

}

ScaledIso3 fitScaledIso3(Eigen::Matrix3Xd source, Eigen::Matrix3Xd target, bool estimateScale, bool useCentroids, DegenerateSets degenerate)
{
	return fitUnlessOverflowing(std::move(source), std::move(target), estimateScale, useCentroids, degenerate).value_or(ScaledIso3());
}

std::optional<ScaledIso3> fitScaledIso3UnlessOverflowing(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale,
														 bool useCentroids, DegenerateSets degenerate)
{
	Eigen::Matrix3Xd source(3, Eigen::Index(pairs.size()));
	Eigen::Matrix3Xd target(3, Eigen::Index(pairs.size()));
	for (std::size_t i = 0; i < pairs.size(); ++i)
	{
		source.col(Eigen::Index(i)) = pairs[i].first;
		target.col(Eigen::Index(i)) = pairs[i].second;
	}
	return fitUnlessOverflowing(std::move(source), std::move(target), estimateScale, useCentroids, degenerate);
}

ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids, DegenerateSets degenerate)
{
	return fitScaledIso3UnlessOverflowing(pairs, estimateScale, useCentroids, degenerate).value_or(ScaledIso3());
}

ScaleAndRotation fitScaleAndRotation(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target)
{
	if (source.size() != target.size())
	{
		Log::error("", fmt::format("fitScaleAndRotation: {} source points but {} target points", source.size(), target.size()));
		return {};
	}
	if (source.empty())
	{
		Log::warning("", "Called fitScaleAndRotation with no data");
		return {};
	}

	Eigen::Matrix2Xd a(2, Eigen::Index(source.size()));
	Eigen::Matrix2Xd b(2, Eigen::Index(target.size()));
	for (std::size_t i = 0; i < source.size(); ++i)
	{
		a.col(Eigen::Index(i)) = source[i];
		b.col(Eigen::Index(i)) = target[i];
	}
	if (!a.allFinite() || !b.allFinite())
	{
		Log::error("", "fitScaleAndRotation: point coordinates must be finite");
		return {};
	}

	const Eigen::Vector2d ca = a.rowwise().mean();
	const Eigen::Vector2d cb = b.rowwise().mean();
	a.colwise() -= ca;
	b.colwise() -= cb;

	ScaleAndRotation result;
	const double sourceSpread = a.squaredNorm();
	// Coinciding source points determine neither rotation nor scale: translate the centroid only.
	if (sourceSpread == 0.0)
	{
		result.translation = cb - ca;
		return result;
	}
	const double s = std::sqrt(b.squaredNorm() / sourceSpread);
	const Eigen::Matrix2d covariance = b * a.transpose();
	if (!std::isfinite(static_cast<float>(s)) || !covariance.allFinite())
	{
		Log::error("", "fitScaleAndRotation: the fit overflowed; coordinates or their ratio are too large");
		return {};
	}

	const Eigen::JacobiSVD<Eigen::Matrix2d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
	result.rotation = svd.matrixU() * svd.matrixV().transpose();
	result.scale = static_cast<float>(s);
	result.translation = cb - s * (result.rotation * ca);
	return result;
}

}
