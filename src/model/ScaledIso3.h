// Similarity transform (rotation, isotropic scale, translation) with an optional centre.
// With a centre c it maps x to t + c + s*R*(x - c); without a centre it is the pure translation
// x + t, and its rotation and scale are carried along but take no effect anywhere.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Talvenor {

class ScaledIso3
{
public:
	// The identity with its centre at the origin.
	ScaledIso3();
	// The identity with the given centre (present or absent).
	explicit ScaledIso3(const std::optional<Eigen::Vector3d>& center);
	ScaledIso3(const Eigen::Vector3d& center, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation, double scale);

	ScaledIso3(const ScaledIso3&) = default;
	ScaledIso3& operator=(const ScaledIso3&) = default;

	// 4x4 matrices of the three factors; toMatrix() = transMat() * rotationMat() * scaleMat().
	// rotationMat() and scaleMat() are the identity without a centre.
	Eigen::Matrix4d transMat() const;
	Eigen::Matrix4d rotationMat() const;
	Eigen::Matrix4d scaleMat() const;
	Eigen::Matrix4d toMatrix() const;

	// Maps the image of every point back to the point. A scale that is zero or not finite has no
	// finite inverse: it is refused with a level-4 message and the identity (same centre) results.
	ScaledIso3 inverse() const;

	// This transform after b (b applied first). A centred right operand passes its centre on.
	ScaledIso3 operator*(const ScaledIso3& b) const;
	// Image of the point p.
	Eigen::Vector3d operator*(const Eigen::Vector3d& p) const;

	// g * this * g^-1; a centred transform gets its centre mapped to g(c).
	ScaledIso3 conjugate(const ScaledIso3& g) const;

	// The same mapping, expressed about the centre c.
	void recenter(const Eigen::Vector3d& c);

	Eigen::Matrix3d rotation;
	Eigen::Vector3d translation;
	double scale;
	std::optional<Eigen::Vector3d> center;
};

// Weighted mean of similarity transforms. Without weights (absent or an empty list) every
// transform weighs 1/n; given weights are used as they are, not normalised. Translations are
// summed over all transforms; the centre is the weighted mean of the centres present (absent when
// their weight sum is not positive); with a centre, the scale is the weighted geometric mean and
// the rotation the host's weighted quaternion average. An empty list gives the identity about the
// origin; a weight list of another length, non-finite weights or, with a centre, a non-positive
// scale are refused with a level-4 message and give the identity about the origin.
ScaledIso3 averageScaledIso3(const std::vector<ScaledIso3>& transforms, std::optional<std::vector<double>> weights);

}
