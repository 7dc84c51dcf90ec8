// The decomposition lives in its own translation unit: BDCSVD is expensive to compile.
#include "shape_model/LinearPca.h"

#include "host/core/Log.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

// LAPACK and BLAS through their Fortran interface (gfortran's convention: trailing lengths of the
// character arguments). The system's LAPACK is chosen at run time; an optimised one (OpenBLAS)
// makes the tall QR below several times faster than Eigen's own kernels.
extern "C" {
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda, const double* tau, double* work, const int* lwork,
			 int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k, const double* a, const int* lda,
			 const double* tau, double* c, const int* ldc, double* work, const int* lwork, int* info, std::size_t, std::size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha, const double* a,
			const int* lda, const double* b, const int* ldb, const double* beta, double* c, const int* ldc, std::size_t, std::size_t);
}

namespace Talvenor {

namespace {

// The generation's own (empty) category: these are its messages.
const char* const kLinearPcaCategory = "";

// LAPACK's preferred workspace for a call, asked with lwork = -1.
template <typename Call>
std::vector<double> workspace(Call&& call)
{
	double size = 0.0;
	int info = 0;
	const int query = -1;
	call(&size, &query, &info);
	return std::vector<double>(static_cast<std::size_t>(std::max(1.0, size)));
}

// U = Q U_R for a tall matrix whose QR factorisation LAPACK has left in `qr` (reflectors below
// the diagonal, factors in `tau`). Forming Q in place and multiplying it by U_R in blocks of rows
// writes U over the factorisation itself; applying the reflectors to a zero-padded U_R instead
// needs a second tall matrix and, for all modes, twice the arithmetic of the multiplication, so it
// is used only when few modes are kept.
bool formLeftVectors(Eigen::MatrixXd& qr, const Eigen::VectorXd& tau, const Eigen::MatrixXd& uR, Eigen::Index keep)
{
	const int m = static_cast<int>(qr.rows());
	const int n = static_cast<int>(qr.cols());
	const int k = static_cast<int>(keep);
	int info = 0;
	if (2 * keep < qr.cols())
	{
		Eigen::MatrixXd u = Eigen::MatrixXd::Zero(qr.rows(), keep);
		u.topRows(qr.cols()) = uR.leftCols(keep);
		std::vector<double> work = workspace([&](double* w, const int* lwork, int* status) {
			dormqr_("L", "N", &m, &k, &n, qr.data(), &m, tau.data(), u.data(), &m, w, lwork, status, 1, 1);
		});
		const int lwork = static_cast<int>(work.size());
		dormqr_("L", "N", &m, &k, &n, qr.data(), &m, tau.data(), u.data(), &m, work.data(), &lwork, &info, 1, 1);
		qr = std::move(u);
		return info == 0;
	}
	std::vector<double> work = workspace([&](double* w, const int* lwork, int* status) {
		dorgqr_(&m, &n, &n, qr.data(), &m, tau.data(), w, lwork, status);
	});
	const int lwork = static_cast<int>(work.size());
	dorgqr_(&m, &n, &n, qr.data(), &m, tau.data(), work.data(), &lwork, &info);
	if (info != 0)
		return false;
	// Each block of rows of Q is copied aside and replaced by its product with U_R. Eight blocks at
	// most: a threaded BLAS wakes its threads for every call, which costs more than a block that
	// does not stay in cache.
	const int block = std::max(512, (m + 7) / 8);
	Eigen::MatrixXd rowsOfQ(block, qr.cols());
	const double one = 1.0, zero = 0.0;
	for (int first = 0; first < m; first += block)
	{
		const int count = std::min(block, m - first);
		rowsOfQ.topRows(count) = qr.middleRows(first, count);
		dgemm_("N", "N", &count, &k, &n, &one, rowsOfQ.data(), &block, uR.data(), &n, &zero, qr.data() + first, &m, 1, 1);
	}
	qr.conservativeResize(Eigen::NoChange, keep);
	return true;
}

}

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
	return decomposeCentred(Eigen::MatrixXd(centred), maxModes);
}

LinearPcaDecomposition decomposeCentred(Eigen::MatrixXd&& centred, int maxModes)
{
	const Eigen::Index rows = centred.rows();
	const Eigen::Index cols = centred.cols();
	const Eigen::Index rank = std::min(rows, cols);
	const Eigen::Index keep = (maxModes < 0 || maxModes > rank) ? rank : maxModes;
	LinearPcaDecomposition out;
	out.u.resize(rows, 0);
	if (rank == 0)
		return out;
	if (rows <= cols)
	{
		Eigen::BDCSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinU | Eigen::ComputeThinV);
		out.u = svd.matrixU().leftCols(keep);
		out.singularValues = svd.singularValues();
		return out;
	}
	// Shape matrices are tall (3V coordinates, a few dozen samples): a Householder QR first
	// leaves an m x m triangle R whose SVD R = U_R S V^T gives X = (Q U_R) S V^T, and the
	// divide-and-conquer SVD works on m x m instead of 3V x m. No Gram matrix is formed, so small
	// singular values keep their accuracy. The QR works in the matrix's own memory, and U is
	// formed there too: a 3V x m matrix is large, and every fresh copy of it costs as much as a
	// good part of the arithmetic.
	if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
	{
		Log::error(kLinearPcaCategory, "The shape matrix is too large to decompose: " + std::to_string(rows) + " x " + std::to_string(cols));
		return out;
	}
	const int m = static_cast<int>(rows);
	const int n = static_cast<int>(cols);
	Eigen::VectorXd tau(cols);
	int info = 0;
	std::vector<double> work = workspace([&](double* w, const int* lwork, int* status) {
		dgeqrf_(&m, &n, centred.data(), &m, tau.data(), w, lwork, status);
	});
	const int lwork = static_cast<int>(work.size());
	dgeqrf_(&m, &n, centred.data(), &m, tau.data(), work.data(), &lwork, &info);
	work = {};
	if (info != 0)
	{
		Log::error(kLinearPcaCategory, "The QR factorisation of the shape matrix failed (LAPACK status " + std::to_string(info) + ")");
		return out;
	}
	const Eigen::MatrixXd r = centred.topRows(cols).triangularView<Eigen::Upper>();
	Eigen::BDCSVD<Eigen::MatrixXd> svd(r, Eigen::ComputeThinU);
	if (!formLeftVectors(centred, tau, svd.matrixU(), keep))
	{
		Log::error(kLinearPcaCategory, "The left singular vectors of the shape matrix could not be formed");
		return out;
	}
	out.u = std::move(centred);
	out.singularValues = svd.singularValues();
	return out;
}

}
