#include "tests/support/LinearAlgebra.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

namespace TestSupport {

Eigen::Matrix3d rotationBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	return Eigen::Quaterniond::FromTwoVectors(a, b).toRotationMatrix();
}

Svd3 svd(const Eigen::Matrix3d& m)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> decomposition(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
	return {decomposition.matrixU(), decomposition.singularValues(), decomposition.matrixV()};
}

Eigen::MatrixXd leastSquares(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
{
	return a.colPivHouseholderQr().solve(b);
}

Eigen::Vector4d solveFullPivLu(const Eigen::Matrix4d& m, const Eigen::Vector4d& b)
{
	return m.fullPivLu().solve(b);
}

}
