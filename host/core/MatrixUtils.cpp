#include "host/core/MatrixUtils.h"

#include <Eigen/LU>

#include <cmath>

namespace Talvenor::MatrixUtils {

bool isAffine(const Eigen::Matrix4d& matrix)
{
	// Points are mapped by the upper rows alone, never divided by a fourth coordinate: any other
	// last row would be dropped without a word. An inverse computed in floating point may carry
	// rounding there, which is no perspective.
	constexpr double tolerance = 1e-12;
	return std::abs(matrix(3, 0)) <= tolerance && std::abs(matrix(3, 1)) <= tolerance && std::abs(matrix(3, 2)) <= tolerance &&
		std::abs(matrix(3, 3) - 1.0) <= tolerance;
}

std::optional<Eigen::Matrix4d> inversePose(const Eigen::Matrix4d& matrix)
{
	if (!matrix.allFinite() || !isAffine(matrix))
		return std::nullopt;
	Eigen::Matrix4d inverse;
	bool invertible = false;
	matrix.computeInverseWithCheck(inverse, invertible, 0.0);
	if (!invertible || !inverse.allFinite())
		return std::nullopt;
	return inverse;
}

bool isPose(const Eigen::Matrix4d& matrix)
{
	return inversePose(matrix).has_value();
}

}
