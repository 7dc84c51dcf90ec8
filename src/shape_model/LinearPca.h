// Principal components of shape vectors: the columns of a 3V x m matrix are m samples. The
// statistics run in double; the decomposition is the thin singular value decomposition of the
// centred matrix, X = U S V^T, with s_0 >= s_1 >= ... >= 0 and min(3V, m) of them.
#pragma once

#include <Eigen/Core>

namespace Talvenor {

struct LinearPcaDecomposition
{
	Eigen::MatrixXd u;               // 3V x k, orthonormal columns
	Eigen::VectorXd singularValues;  // k values, non-increasing
};

// Subtracts the mean column from every column and returns that mean; an empty matrix is left as
// it is (zero mean of its rows).
Eigen::VectorXd centreColumns(Eigen::MatrixXd& samples);

// Thin SVD of the (centred) matrix, keeping the first `maxModes` columns of U (all when negative
// or larger than min(rows, cols)). Empty (no columns of U, no values) when the decomposition
// fails, which is logged.
LinearPcaDecomposition decomposeCentred(const Eigen::MatrixXd& centred, int maxModes = -1);
// The same, working in the given matrix's memory instead of a copy of it: faster and lighter for
// the large matrices of shape models.
LinearPcaDecomposition decomposeCentred(Eigen::MatrixXd&& centred, int maxModes = -1);

}
