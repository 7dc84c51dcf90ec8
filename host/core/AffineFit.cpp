/*
 * Fits an affine matrix to point pairs by writing one weighted row per pair, solving for the three
 * output coordinates together, and measuring the remaining distance if asked.
 */
#include "host/core/AffineFit.h"

#include <Eigen/QR>

#include <cmath>

namespace Talvenor::Math {

Eigen::Matrix4d fitAffineTransform(const std::vector<Eigen::Vector3d>& src, const std::vector<Eigen::Vector3d>& dst, const std::vector<double>* weights, double* residual)
{
	const std::size_t n = src.size();
	if (n == 0 || dst.size() != n || (weights && weights->size() != n))
	{
		if (residual)
			*residual = -1.0;
		return Eigen::Matrix4d::Identity();
	}
	Eigen::MatrixXd a(n, 4);
	Eigen::MatrixXd b(n, 3);
	for (std::size_t i = 0; i < n; ++i)
	{
		// Least squares squares each row, so the root of the weight goes in: weight 4 scales a row
		// by 2. Negative weights count as 0.
		const double w = weights ? std::sqrt(std::max((*weights)[i], 0.0)) : 1.0;
		a.row(i) << w * src[i].transpose(), w;
		b.row(i) = w * dst[i].transpose();
	}
	// x is 4x3 with one column per output coordinate, hence the transpose below.
	const Eigen::MatrixXd x = a.colPivHouseholderQr().solve(b);
	Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
	result.topRows<3>() = x.transpose();
	if (residual)
	{
		double sum = 0.0;
		// The residual counts every pair equally, whatever its weight.
		for (std::size_t i = 0; i < n; ++i)
			sum += (result.topLeftCorner<3, 3>() * src[i] + result.col(3).head<3>() - dst[i]).squaredNorm();
		*residual = std::sqrt(sum / static_cast<double>(n));
	}
	return result;
}

}
