/*
 * Applies, inverts, composes and averages similarity transforms whose centre may be absent. The
 * composition operator carries most of the weight: conjugating and recentring are both products
 * with further transforms, and multiplying on the right by an identity about some point
 * re-expresses a mapping about that point. Code that reads the rotation or scale first branches on
 * the centre, since without one only the translation acts. Refused input is logged and answered
 * with an identity, so callers get a usable transform rather than an exception.
 */
#include "model/ScaledIso3.h"

#include "host/core/Log.h"
#include "host/geometry/Pose.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <cmath>

namespace Talvenor {

namespace {

const char* const kScaledIso3Category = "AnatomyPlugin.ScaledIso3";

Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& v)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = v;
	return m;
}

}

ScaledIso3::ScaledIso3()
	: ScaledIso3(std::optional<Eigen::Vector3d>(Eigen::Vector3d::Zero()))
{
}

ScaledIso3::ScaledIso3(const std::optional<Eigen::Vector3d>& center)
	: rotation(Eigen::Matrix3d::Identity())
	, translation(Eigen::Vector3d::Zero())
	, scale(1.0)
	, center(center)
{
}

ScaledIso3::ScaledIso3(const Eigen::Vector3d& center, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation, double scale)
	: rotation(rotation)
	, translation(translation)
	, scale(scale)
	, center(center)
{
}

Eigen::Matrix4d ScaledIso3::transMat() const
{
	return translationMatrix(translation);
}

Eigen::Matrix4d ScaledIso3::rotationMat() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	if (!center)
		return m;
	m.block<3, 3>(0, 0) = rotation;
	// This offset keeps the centre fixed: R*c + (c - R*c) = c.
	m.block<3, 1>(0, 3) = *center - rotation * *center;
	return m;
}

Eigen::Matrix4d ScaledIso3::scaleMat() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	if (!center)
		return m;
	m.block<3, 3>(0, 0) *= scale;
	m.block<3, 1>(0, 3) = *center - scale * *center;
	return m;
}

Eigen::Matrix4d ScaledIso3::toMatrix() const
{
	// The rightmost factor acts first: scale about the centre, rotate about it, then translate.
	return transMat() * rotationMat() * scaleMat();
}

ScaledIso3 ScaledIso3::inverse() const
{
	if (!center)
	{
		ScaledIso3 result(std::nullopt);
		result.translation = -translation;
		return result;
	}
	if (!std::isfinite(scale) || scale == 0.0)
	{
		Log::error(kScaledIso3Category, fmt::format("Cannot invert a similarity transform with scale {}", scale));
		return ScaledIso3(center);
	}
	const Eigen::Matrix3d rt = rotation.transpose();
	// Solving y = t + c + s*R*(x - c) for x keeps the centre and gives the translation
	// -(1/s)*R^T*t. With R the identity, s = 2 and t = (4, 0, 0), the inverse has scale 0.5 and
	// translation (-2, 0, 0).
	return ScaledIso3(*center, rt, -(1.0 / scale) * (rt * translation), 1.0 / scale);
}

ScaledIso3 ScaledIso3::operator*(const ScaledIso3& b) const
{
	const ScaledIso3& a = *this;
	if (a.center && b.center)
	{
		const Eigen::Vector3d& c1 = *a.center;
		const Eigen::Vector3d& c2 = *b.center;
		// Inserting b's image into a and collecting the terms around c2 leaves this translation;
		// with c1 = c2 it shrinks to t1 + s1*R1*t2.
		return ScaledIso3(c2, a.rotation * b.rotation, a.translation + c1 - c2 + a.scale * (a.rotation * (b.translation + c2 - c1)), a.scale * b.scale);
	}
	// b only shifts its input, so moving a's centre back by that shift leaves x - (c - tb) = (x +
	// tb) - c, and the two translations simply add.
	if (a.center)
		return ScaledIso3(*a.center - b.translation, a.rotation, a.translation + b.translation, a.scale);
	if (b.center)
		return ScaledIso3(*b.center, b.rotation, a.translation + b.translation, b.scale);
	ScaledIso3 result(std::nullopt);
	result.translation = a.translation + b.translation;
	return result;
}

Eigen::Vector3d ScaledIso3::operator*(const Eigen::Vector3d& p) const
{
	if (!center)
		return p + translation;
	return translation + *center + scale * (rotation * (p - *center));
}

ScaledIso3 ScaledIso3::conjugate(const ScaledIso3& g) const
{
	ScaledIso3 x = (g * *this) * g.inverse();
	// The product ends up about a centre that depends on g, so the identity on the right moves it
	// to g(c) without changing the mapping.
	if (center)
		return x * ScaledIso3(g * *center);
	return x;
}

// For scale 2 about the origin, recentring at (1, 0, 0) makes the translation (1, 0, 0), and x
// still maps to 2*x.
void ScaledIso3::recenter(const Eigen::Vector3d& c)
{
	*this = *this * ScaledIso3(c);
}

ScaledIso3 averageScaledIso3(const std::vector<ScaledIso3>& transforms, std::optional<std::vector<double>> weights)
{
	const std::size_t n = transforms.size();
	if (n == 0)
		return ScaledIso3();

	if (!weights || weights->empty())
		weights = std::vector<double>(n, 1.0 / double(n));
	else if (weights->size() != n)
	{
		Log::error(kScaledIso3Category, fmt::format("averageScaledIso3: {} weights given for {} transforms", weights->size(), n));
		return ScaledIso3();
	}
	const std::vector<double>& w = *weights;
	for (double wi : w)
		if (!std::isfinite(wi))
		{
			Log::error(kScaledIso3Category, "averageScaledIso3: weights must be finite");
			return ScaledIso3();
		}

	std::vector<double> scales;
	std::vector<Eigen::Vector3d> translations;
	std::vector<Eigen::Quaterniond> quaternions;
	scales.reserve(n);
	translations.reserve(n);
	quaternions.reserve(n);
	for (const ScaledIso3& t : transforms)
	{
		scales.push_back(t.scale);
		translations.push_back(t.translation);
		quaternions.emplace_back(t.rotation);
	}

	Eigen::Vector3d centerSum = Eigen::Vector3d::Zero();
	double centerWeight = 0.0;
	for (std::size_t i = 0; i < n; ++i)
		if (transforms[i].center)
		{
			centerSum += w[i] * *transforms[i].center;
			centerWeight += w[i];
		}
	std::optional<Eigen::Vector3d> center;
	// Dividing by the weight of the centres present keeps transforms without one from pulling the
	// mean towards the origin.
	if (centerWeight > 0.0)
		center = centerSum / centerWeight;

	ScaledIso3 result(center);
	for (std::size_t i = 0; i < n; ++i)
		result.translation += w[i] * translations[i];

	if (result.center)
	{
		double logScale = 0.0;
		for (std::size_t i = 0; i < n; ++i)
		{
			// The negated comparison also catches NaN; the logarithm below needs a positive,
			// finite scale.
			if (!(scales[i] > 0.0) || !std::isfinite(scales[i]))
			{
				Log::error(kScaledIso3Category, fmt::format("averageScaledIso3: cannot average the scale {}", scales[i]));
				return ScaledIso3();
			}
			logScale += w[i] * std::log(scales[i]);
		}
		// Scales 2 and 8 weighing 0.5 each average to 4, but weighing 1 each they give 16, as
		// weights are not normalised.
		result.scale = std::exp(logScale);
		result.rotation = Pose::computeQuaternionWeightedAverage(quaternions, w).toRotationMatrix();
	}
	return result;
}

}
