// The decomposition of shape matrices against Eigen's one-sided Jacobi SVD of the same matrix:
// tall matrices (all modes and a few), a wide one, and singular values spread over ten orders of
// magnitude, so that a route through the Gram matrix or a lost reflector would show.
#include "shape_model/LinearPca.h"

#include "host/core/Random.h"
#include "tests/support/LinearAlgebra.h"

#include <gtest/gtest.h>

using namespace Talvenor;

namespace {

// rows x cols with singular values 10^(-spread * i / (cols - 1)) and random singular vectors.
Eigen::MatrixXd matrixWithSpread(Eigen::Index rows, Eigen::Index cols, double spread, std::uint64_t seed)
{
	Random::Generator random(seed);
	const auto randomMatrix = [&](Eigen::Index r, Eigen::Index c) {
		Eigen::MatrixXd m(r, c);
		for (Eigen::Index i = 0; i < m.size(); ++i)
			m.data()[i] = random.normal();
		return m;
	};
	const Eigen::Index k = std::min(rows, cols);
	const Eigen::MatrixXd u = TestSupport::orthonormalColumns(randomMatrix(rows, k));
	const Eigen::MatrixXd v = TestSupport::orthonormalColumns(randomMatrix(cols, k));
	Eigen::VectorXd s(k);
	for (Eigen::Index i = 0; i < k; ++i)
		s[i] = std::pow(10.0, -spread * static_cast<double>(i) / static_cast<double>(std::max<Eigen::Index>(k - 1, 1)));
	return u * s.asDiagonal() * v.transpose();
}

struct Case
{
	const char* name;
	Eigen::Index rows, cols;
	int maxModes;
	double spread;
	bool consumed;  // the overload that works in the given matrix's memory
};

class LinearPcaCases : public ::testing::TestWithParam<Case>
{
};

TEST_P(LinearPcaCases, MatchesJacobiSvdUpToSign)
{
	const Case& c = GetParam();
	const Eigen::MatrixXd x = matrixWithSpread(c.rows, c.cols, c.spread, 3);
	const TestSupport::ThinSvd reference = TestSupport::thinSvd(x, true);
	Eigen::MatrixXd copy = x;
	const LinearPcaDecomposition pca = c.consumed ? decomposeCentred(std::move(copy), c.maxModes) : decomposeCentred(x, c.maxModes);
	const Eigen::Index rank = std::min(c.rows, c.cols);
	const Eigen::Index keep = c.maxModes < 0 ? rank : std::min<Eigen::Index>(c.maxModes, rank);
	ASSERT_EQ(pca.u.rows(), c.rows);
	ASSERT_EQ(pca.u.cols(), keep);
	ASSERT_EQ(pca.singularValues.size(), rank);
	// Values above 1e-6 of the largest to 1e-10 relative; smaller ones are as accurate as rounding
	// of the largest allows.
	const Eigen::VectorXd& s = reference.singularValues;
	for (Eigen::Index i = 0; i < rank; ++i)
		EXPECT_NEAR(pca.singularValues[i], s[i], s[i] > 1e-6 * s[0] ? 1e-10 * s[i] : 1e-14 * s[0]) << "value " << i;
	// Orthonormal columns; those of values above 1e-6 of the largest the reference's up to sign (a
	// mode is as accurate as its value's distance to the next allows).
	EXPECT_LT((pca.u.transpose() * pca.u - Eigen::MatrixXd::Identity(keep, keep)).cwiseAbs().maxCoeff(), 1e-12);
	for (Eigen::Index i = 0; i < keep && s[i] > 1e-6 * s[0]; ++i)
	{
		const double sign = pca.u.col(i).dot(reference.u.col(i)) < 0.0 ? -1.0 : 1.0;
		EXPECT_LT((sign * pca.u.col(i) - reference.u.col(i)).cwiseAbs().maxCoeff(), 1e-8) << "mode " << i;
	}
	// Each mode carries its value: the rows of U^T X are s_i v_i^T, and with every mode kept U U^T X
	// is X.
	const Eigen::MatrixXd projected = pca.u.transpose() * x;
	for (Eigen::Index i = 0; i < keep; ++i)
		EXPECT_NEAR(projected.row(i).norm(), pca.singularValues[i], 1e-12 * s[0]) << "mode " << i;
	if (keep == rank)
	{
		EXPECT_LT((x - pca.u * projected).cwiseAbs().maxCoeff(), 1e-12 * s[0]);
	}
}

// 1,300 rows are more than two of the row blocks U is formed in, and not a multiple of one.
INSTANTIATE_TEST_SUITE_P(Shapes, LinearPcaCases,
						 ::testing::Values(Case{"TallAllModes", 1300, 40, -1, 10.0, false}, Case{"TallAllModesConsumed", 1300, 40, -1, 10.0, true},
										   Case{"TallMostModes", 1300, 40, 25, 6.0, true}, Case{"TallFewModes", 1300, 40, 5, 10.0, true},
										   Case{"TallOneColumn", 30, 1, -1, 0.0, true}, Case{"Wide", 12, 30, 4, 6.0, true},
										   Case{"SquareMoreModesThanRank", 20, 20, 50, 3.0, false}),
						 [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LinearPca, EmptyMatricesGiveEmptyDecompositions)
{
	for (const auto& [rows, cols] : {std::pair<Eigen::Index, Eigen::Index>{0, 0}, {9, 0}, {0, 4}})
	{
		const LinearPcaDecomposition pca = decomposeCentred(Eigen::MatrixXd(rows, cols));
		EXPECT_EQ(pca.u.rows(), rows);
		EXPECT_EQ(pca.u.cols(), 0);
		EXPECT_EQ(pca.singularValues.size(), 0);
	}
}

// Centring leaves one direction without variance: its value is rounding, all others are kept.
TEST(LinearPca, CentredSamplesLoseOneDimension)
{
	Eigen::MatrixXd x = matrixWithSpread(600, 12, 2.0, 8);
	x.colwise() += Eigen::VectorXd::LinSpaced(600, -3.0, 3.0);
	const Eigen::VectorXd mean = centreColumns(x);
	EXPECT_LT((x.rowwise().sum()).cwiseAbs().maxCoeff(), 1e-12);
	const LinearPcaDecomposition pca = decomposeCentred(Eigen::MatrixXd(x));
	EXPECT_LT(pca.singularValues[11], 1e-12 * pca.singularValues[0]);
	EXPECT_GT(pca.singularValues[10], 1e-3 * pca.singularValues[0]);
	EXPECT_NEAR(mean[0], -3.0 + matrixWithSpread(600, 12, 2.0, 8).row(0).mean(), 1e-12);
}

}
