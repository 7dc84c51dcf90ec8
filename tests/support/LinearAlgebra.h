// Reference linear algebra that tests build their expected values from. Defined in the tests'
// support library: Eigen instantiates its decompositions in every unit that calls them inline, for
// every argument expression, which costs seconds of compile time per test unit.
#pragma once

#include <Eigen/Core>

#include <random>

namespace TestSupport {

// A unit direction drawn evenly over the sphere: points of the unit ball, away from its middle,
// pushed out onto it.
inline Eigen::Vector3d randomDirection(std::mt19937& random)
{
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	Eigen::Vector3d v;
	do
		v = Eigen::Vector3d(unit(random), unit(random), unit(random));
	while (v.norm() < 0.2 || v.norm() > 1.0);
	return v.normalized();
}

// The smallest rotation taking the direction of a onto the direction of b.
Eigen::Matrix3d rotationBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// The singular value decomposition m = u * diag(singularValues) * v^T, with full u and v.
struct Svd3
{
	Eigen::Matrix3d u;
	Eigen::Vector3d singularValues;
	Eigen::Matrix3d v;
};
Svd3 svd(const Eigen::Matrix3d& m);

// The least-squares solution x of a x = b, by column-pivoting Householder QR.
Eigen::MatrixXd leastSquares(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

// The singular values of m, largest first, by one-sided Jacobi, and its thin left singular vectors
// when asked for.
struct ThinSvd
{
	Eigen::MatrixXd u;
	Eigen::VectorXd singularValues;
};
ThinSvd thinSvd(const Eigen::MatrixXd& m, bool withU);

// The first min(rows, columns) columns of the orthogonal factor of m's Householder QR.
Eigen::MatrixXd orthonormalColumns(const Eigen::MatrixXd& m);

// The eigenvectors of the symmetric matrix m, as columns in ascending order of their eigenvalues.
Eigen::Matrix3d symmetricEigenvectors(const Eigen::Matrix3d& m);

// The solution x of m x = b, by fully pivoting LU.
Eigen::Vector4d solveFullPivLu(const Eigen::Matrix4d& m, const Eigen::Vector4d& b);

}
