#include "host/core/MatrixUtils.h"

#include <Eigen/LU>

namespace Talvenor::MatrixUtils {

std::optional<Eigen::Matrix4d> inversePose(const Eigen::Matrix4d& matrix)
{
	if (!matrix.allFinite())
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
