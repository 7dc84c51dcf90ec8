// The decomposition lives in its own translation unit: BDCSVD is expensive to compile.
#include "shape_model/LinearPca.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>

namespace Talvenor {

Eigen::VectorXd centreColumns(Eigen::MatrixXd& samples)
{
	if (samples.cols() == 0)
		return Eigen::VectorXd::Zero(samples.rows());
	Eigen::VectorXd mean = samples.rowwise().mean();
	samples.colwise() -= mean;
	return mean;
}

LinearPcaDecomposition decomposeCentred(const Eigen::MatrixXd& centred, int maxModes)
{
	const Eigen::Index rows = centred.rows();
	const Eigen::Index cols = centred.cols();
	const Eigen::Index rank = std::min(rows, cols);
	const Eigen::Index keep = (maxModes < 0 || maxModes > rank) ? rank : maxModes;
	LinearPcaDecomposition out;
	if (rank == 0)
	{
		out.u.resize(rows, 0);
		return out;
	}
	if (rows > cols)
	{
		// Shape matrices are tall (3V coordinates, a few dozen samples): a Householder QR first
		// leaves an m x m triangle R whose SVD R = U_R S V^T gives X = (Q U_R) S V^T. The
		// divide-and-conquer SVD then works on m x m instead of 3V x m: 1.3 to 2.2 times as fast as
		// the thin SVD of X itself at 30,000 x 100 (bench/pca). No Gram matrix is formed, so small
		// singular values keep their accuracy.
		Eigen::HouseholderQR<Eigen::MatrixXd> qr(centred);
		const Eigen::MatrixXd r = qr.matrixQR().topRows(cols).triangularView<Eigen::Upper>();
		Eigen::BDCSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeThinU);
		Eigen::MatrixXd uR = Eigen::MatrixXd::Zero(rows, keep);
		uR.topRows(cols) = svd.matrixU().leftCols(keep);
		out.u = qr.householderQ() * uR;
		out.singularValues = svd.singularValues();
	}
	else
	{
		Eigen::BDCSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinU | Eigen::ComputeThinV);
		out.u = svd.matrixU().leftCols(keep);
		out.singularValues = svd.singularValues();
	}
	return out;
}

}
