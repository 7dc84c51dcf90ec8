#include "model/SimilarityFitting.h"

#include "host/core/Log.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// Spreads below this sum of squared norms (in squared world units) count as degenerate.
constexpr double singularSpread = 1e-6;

// A point set counts as lying on a line when its root-mean-square spread across its main
// direction is at most this fraction of its spread along it: it then leaves the turn about that
// line open. Registration residuals and single-precision rounding of points on a line stay well
// below it (the registered centres of the shipped sample's vertebrae: 3e-5, 2 micrometres over
// 60 mm), while a genuine offset of a tenth of a millimetre over 60 mm (1.7e-3) determines the
// turn.
constexpr double lineSpreadRatio = 1e-4;

// A singular value of the cross-covariance at most this fraction of the largest one (and the
// largest at most this fraction of the product of the spreads) counts as zero: rounding in double
// precision puts noise of about 1e-16 times the ratio of the coordinates to the spread into a
// value that is truly zero.
constexpr double undeterminedRatio = 1e-10;

// Whether the points whose second moments (sum of p * p^T) these are lie on one line, or on one
// point.
bool onALine(const Eigen::Matrix3d& moments)
{
	const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments, Eigen::EigenvaluesOnly).eigenvalues();
	return !(lambda(1) > lineSpreadRatio * lineSpreadRatio * lambda(2));
}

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

// Directions nearer opposite than this (the sine of the angle they miss it by) have a cross
// product that rounding may turn any way: its components are as small as their rounding errors.
constexpr double nearlyOpposite = 1e-6;

// The smallest rotation taking the unit vector from onto the unit vector to: about their cross
// product. Opposite directions have a half turn about every axis at right angles to them, all as
// small: the one about the coordinate axis least aligned with them, made perpendicular, is taken.
// Nearly opposite ones take that half turn, then the small turn from its image onto `to`: about
// their cross product itself, rounding turned the axis off the right angle (a line of centres
// reversed end for end came out turned by a degree).
Eigen::Matrix3d smallestRotation(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
	const Eigen::Vector3d axis = from.cross(to);
	const double sine = axis.norm();
	const double cosine = from.dot(to);
	if (sine > 0.0 && (cosine >= 0.0 || sine > nearlyOpposite))
		return Eigen::AngleAxisd(std::atan2(sine, cosine), axis / sine).toRotationMatrix();
	if (cosine >= 0.0)
		return Eigen::Matrix3d::Identity();
	const Eigen::Matrix3d half = halfTurnAcross(from);
	const Eigen::Vector3d image = half * from;
	const Eigen::Vector3d rest = image.cross(to);
	const double restSine = rest.norm();
	if (!(restSine > 0.0))
		return half;
	return Eigen::AngleAxisd(std::atan2(restSine, image.dot(to)), rest / restSine).toRotationMatrix() * half;
}

}

Eigen::Matrix3d halfTurnAcross(const Eigen::Vector3d& direction)
{
	Eigen::Index least = 0;
	direction.cwiseAbs().minCoeff(&least);
	const Eigen::Vector3d e = Eigen::Vector3d::Unit(least);
	return Eigen::AngleAxisd(std::acos(-1.0), (e - e.dot(direction) * direction).normalized()).toRotationMatrix();
}

namespace {

Eigen::Matrix3d rotationLeavingOpen(const Eigen::Matrix3d& covariance, const Eigen::Matrix3d& sourceMoments, const Eigen::Matrix3d& targetMoments, OpenRotation& open)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
	const Eigen::Vector3d& sigma = svd.singularValues();
	const double spreadBound = std::sqrt(std::max(sourceMoments.trace(), 0.0)) * std::sqrt(std::max(targetMoments.trace(), 0.0));
	if (!(sigma(0) > 0.0) || (std::isfinite(spreadBound) && sigma(0) <= undeterminedRatio * spreadBound))
	{
		open = {OpenRotation::Kind::Whole, Eigen::Vector3d::Zero()};
		return Eigen::Matrix3d::Identity();
	}
	const Eigen::Matrix3d& u = svd.matrixU();
	const Eigen::Matrix3d& v = svd.matrixV();
	// covariance = sigma0 * u0 * v0^T: only R * v0 = u0 is asked for. The pair (-u0, -v0) gives
	// the same rotation, so the signs the decomposition chose do not matter.
	if (sigma(1) <= undeterminedRatio * sigma(0) || onALine(sourceMoments) || onALine(targetMoments))
	{
		open = {OpenRotation::Kind::AboutAxis, v.col(0)};
		return smallestRotation(v.col(0), u.col(0));
	}
	open = {};
	const double d = u.partialPivLu().determinant() * v.partialPivLu().determinant();
	return u * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * v.transpose();
}

}

Eigen::Matrix3d rotationFromCrossCovariance(const Eigen::Matrix3d& covariance, const Eigen::Matrix3d& sourceMoments, const Eigen::Matrix3d& targetMoments)
{
	OpenRotation open;
	return rotationLeavingOpen(covariance, sourceMoments, targetMoments, open);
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
											  DegenerateSets degenerate, OpenRotation& open)
{
	open = {};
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
		open.kind = OpenRotation::Kind::Whole;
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

	const double sourceSpread = source.squaredNorm();
	const double targetSpread = target.squaredNorm();
	const bool sourceDegenerate = sourceSpread < singularSpread;
	const bool targetDegenerate = targetSpread < singularSpread;
	double s = 1.0;
	if (estimateScale)
	{
		if (degenerate == DegenerateSets::Warn && sourceDegenerate != targetDegenerate)
			warnSingular(sourceDegenerate);
		if ((sourceDegenerate || targetDegenerate) && useCentroids)
		{
			open.kind = OpenRotation::Kind::Whole;
			return centroidTranslation(sourceCentroid, targetCentroid);
		}
		s = std::sqrt(targetSpread / sourceSpread);
		// A source of no spread at all has no scale to compare with: keep the scale at 1.
		if (!std::isfinite(s))
			s = 1.0;
		source *= s;
	}

	const Eigen::Matrix3d covariance = target * source.transpose();
	if (!covariance.allFinite())
		return overflowed();
	// Points that coincide, on either side, determine no turn at all.
	if (sourceDegenerate || targetDegenerate)
		open.kind = OpenRotation::Kind::Whole;
	const Eigen::Matrix3d rotation = sourceDegenerate || targetDegenerate
		? Eigen::Matrix3d::Identity()
		: rotationLeavingOpen(covariance, source * source.transpose(), target * target.transpose(), open);
	const Eigen::Vector3d translation = useCentroids ? Eigen::Vector3d(targetCentroid - rotation * (s * sourceCentroid)) : Eigen::Vector3d::Zero();
	if (!translation.allFinite())
	{
		open = {};
		return overflowed();
	}

	ScaledIso3 result(Eigen::Vector3d::Zero(), rotation, translation, s);
	if (useCentroids)
		result.recenter(sourceCentroid);
	return result;
}

}

ScaledIso3 fitScaledIso3(Eigen::Matrix3Xd source, Eigen::Matrix3Xd target, bool estimateScale, bool useCentroids, DegenerateSets degenerate)
{
	OpenRotation open;
	return fitUnlessOverflowing(std::move(source), std::move(target), estimateScale, useCentroids, degenerate, open).value_or(ScaledIso3());
}

namespace {

std::optional<ScaledIso3> fitPairs(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids,
								   DegenerateSets degenerate, OpenRotation& open)
{
	Eigen::Matrix3Xd source(3, Eigen::Index(pairs.size()));
	Eigen::Matrix3Xd target(3, Eigen::Index(pairs.size()));
	for (std::size_t i = 0; i < pairs.size(); ++i)
	{
		source.col(Eigen::Index(i)) = pairs[i].first;
		target.col(Eigen::Index(i)) = pairs[i].second;
	}
	return fitUnlessOverflowing(std::move(source), std::move(target), estimateScale, useCentroids, degenerate, open);
}

}

std::optional<ScaledIso3> fitScaledIso3UnlessOverflowing(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale,
														 bool useCentroids, DegenerateSets degenerate)
{
	OpenRotation open;
	return fitPairs(pairs, estimateScale, useCentroids, degenerate, open);
}

ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids, DegenerateSets degenerate)
{
	OpenRotation open;
	return fitPairs(pairs, estimateScale, useCentroids, degenerate, open).value_or(ScaledIso3());
}

ScaledIso3 fitScaledIso3(const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>& pairs, bool estimateScale, bool useCentroids, DegenerateSets degenerate,
						 OpenRotation& open)
{
	return fitPairs(pairs, estimateScale, useCentroids, degenerate, open).value_or(ScaledIso3());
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
