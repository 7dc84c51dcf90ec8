/*
 * Each function factors its argument afresh with one Eigen decomposition and returns plain
 * matrices by value, sharing no state.
 */
#include "tests/support/LinearAlgebra.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>

namespace TestSupport {

Eigen::Matrix3d rotationBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	// Lengths do not matter; for opposite directions the axis is not unique, and Eigen picks one
	// at right angles to a.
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

ThinSvd thinSvd(const Eigen::MatrixXd& m, bool withU)
{
	const Eigen::JacobiSVD<Eigen::MatrixXd> decomposition(m, withU ? Eigen::ComputeThinU : 0);
	// matrixU() may be read only if it was computed, so u stays 0 x 0 otherwise.
	return {withU ? decomposition.matrixU() : Eigen::MatrixXd(), decomposition.singularValues()};
}

Eigen::MatrixXd orthonormalColumns(const Eigen::MatrixXd& m)
{
	// Multiplying by a cut identity keeps only the leading columns: 5 x 3 gives 5 x 3, 3 x 5 gives
	// 3 x 3.
	return m.householderQr().householderQ() * Eigen::MatrixXd::Identity(m.rows(), std::min(m.rows(), m.cols()));
}

Eigen::Matrix3d symmetricEigenvectors(const Eigen::Matrix3d& m)
{
	// The solver reads only the lower triangle of m.
	return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m).eigenvectors();
}

Eigen::Vector4d solveFullPivLu(const Eigen::Matrix4d& m, const Eigen::Vector4d& b)
{
	return m.fullPivLu().solve(b);
}

}
