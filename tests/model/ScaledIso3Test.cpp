/*
 * Checks the ScaledIso3 transform and averageScaledIso3 against formulas written out here by hand.
 * A transform with centre c maps p to t + c + s·R·(p − c), and one without a centre maps p to p +
 * t. The property tests run the shared sample transforms over the shared sample points, while the
 * field tests compare single members with values derived on paper. Where input is refused, a
 * Log::CaptureSink counts the errors and is cleared before each case.
 */
#include "model/ScaledIso3.h"
#include "tests/model/ModelTestSupport.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace Talvenor;
using namespace ModelTest;

namespace {

ScaledIso3 centred(const Eigen::Vector3d& c, const Eigen::Matrix3d& r, const Eigen::Vector3d& t, double s)
{
	return ScaledIso3(c, r, t, s);
}

// A centre-less transform that carries a non-trivial rotation and scale, which must not act.
ScaledIso3 centreless(const Eigen::Vector3d& t)
{
	// Rotation and scale are set after construction and stay stored in the object, so code that
	// reads them without first looking at the centre gives a visibly wrong result.
	ScaledIso3 x(std::nullopt);
	x.rotation = rotationAbout({1, 2, 3}, 0.7);
	x.scale = 3.5;
	x.translation = t;
	return x;
}

// The mapping as the class documents it, independently of its implementation.
Eigen::Vector3d reference(const ScaledIso3& x, const Eigen::Vector3d& p)
{
	// With c = (1,0,0), s = 2, no rotation and no translation, the point (3,0,0) goes to 1 + 2·(3
	// − 1) = 5 on x.
	if (!x.center)
		return p + x.translation;
	return x.translation + *x.center + x.scale * x.rotation * (p - *x.center);
}

// The second route to the mapped point. The product is not divided by its fourth coordinate, which
// is 1 for an affine matrix.
Eigen::Vector3d viaMatrix(const ScaledIso3& x, const Eigen::Vector3d& p)
{
	return (x.toMatrix() * p.homogeneous()).head<3>();
}

const std::vector<Eigen::Vector3d> samplePoints = {
	{0, 0, 0}, {1, 0, 0}, {0, -2, 5}, {3.5, 7.25, -1}, {-10, 4, 2}};

// Covers growing (2.0), shrinking (0.25), a plain shift with a centre, and both centre-less kinds.
// No entry may have a scale of zero, because the inverse test runs over this whole list.
std::vector<ScaledIso3> sampleTransforms()
{
	return {
		centred({1, 2, 3}, rotationAbout({0, 0, 1}, 0.4), {0.5, -1, 2}, 2.0),
		centred({-4, 0, 1}, rotationAbout({1, 1, 0}, -1.1), {3, 3, -3}, 0.25),
		centred({0, 0, 0}, Eigen::Matrix3d::Identity(), {1, 0, 0}, 1.0),
		centreless({2, -7, 0.5}),
		ScaledIso3(std::nullopt),
	};
}

}

TEST(ScaledIso3, ConstructorsGiveTheIdentityWithTheRequestedCentre)
{
	// The default has a centre at the origin, which is a different state from having none.
	ScaledIso3 byDefault;
	ASSERT_TRUE(byDefault.center.has_value());
	EXPECT_EQ(*byDefault.center, Eigen::Vector3d::Zero());
	EXPECT_EQ(byDefault.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(byDefault.translation, Eigen::Vector3d::Zero());
	EXPECT_EQ(byDefault.scale, 1.0);

	// With identity rotation and unit scale the centre cancels out, c + (p − c) = p, so the point
	// comes back unchanged.
	ScaledIso3 about(Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(*about.center, Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(about * Eigen::Vector3d(4, 5, 6), Eigen::Vector3d(4, 5, 6));

	ScaledIso3 none(std::nullopt);
	EXPECT_FALSE(none.center.has_value());
	EXPECT_EQ(none.scale, 1.0);

	// The copy starts without a centre and gains one by assignment, so assignment has to carry
	// over whether a centre is present as well as its value.
	ScaledIso3 copy = centreless({1, 1, 1});
	EXPECT_FALSE(copy.center.has_value());
	copy = about;
	EXPECT_TRUE(copy.center.has_value());
}

TEST(ScaledIso3, PointMappingAndMatrixFollowTheFormula)
{
	for (const auto& x : sampleTransforms())
		for (const auto& p : samplePoints)
		{
			EXPECT_LT(((x * p) - reference(x, p)).norm(), tol);
			// A single matrix has to fold centre and translation into its last column, which
			// rounds differently from the point formula; hence the wider tolerance.
			EXPECT_LT((viaMatrix(x, p) - reference(x, p)).norm(), 1e-11);
		}
}

TEST(ScaledIso3, MatrixFactorsOfACentredTransform)
{
	const Eigen::Vector3d c(1, -2, 3);
	const Eigen::Matrix3d r = rotationAbout({0, 1, 1}, 0.3);
	const ScaledIso3 x = centred(c, r, {4, 5, 6}, 2.5);

	// Turning about c is c + R·(p − c) = R·p + (c − R·c), which puts c − R·c in the last column.
	Eigen::Matrix4d expectedRotation = Eigen::Matrix4d::Identity();
	expectedRotation.block<3, 3>(0, 0) = r;
	expectedRotation.block<3, 1>(0, 3) = c - r * c;
	EXPECT_TRUE(x.rotationMat().isApprox(expectedRotation, tol));

	// Scaling about c leaves c − 2.5·c = −1.5·c in the last column, here (−1.5, 3, −4.5).
	Eigen::Matrix4d expectedScale = Eigen::Matrix4d::Identity();
	expectedScale.block<3, 3>(0, 0) *= 2.5;
	expectedScale.block<3, 1>(0, 3) = c - 2.5 * c;
	EXPECT_TRUE(x.scaleMat().isApprox(expectedScale, tol));

	Eigen::Matrix4d expectedTranslation = Eigen::Matrix4d::Identity();
	expectedTranslation.block<3, 1>(0, 3) = Eigen::Vector3d(4, 5, 6);
	EXPECT_EQ(x.transMat(), expectedTranslation);
	// The rightmost factor acts first. The translation has to stay leftmost, or it would be turned
	// and scaled too.
	EXPECT_TRUE(x.toMatrix().isApprox(x.transMat() * x.rotationMat() * x.scaleMat(), tol));
}

TEST(ScaledIso3, CentrelessTransformIsAPureTranslation)
{
	// Compared exactly: the stored turn of 0.7 and scale of 3.5 must not enter the arithmetic at
	// all.
	const ScaledIso3 x = centreless({1, 2, 3});
	EXPECT_EQ(x.rotationMat(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(x.scaleMat(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(x.toMatrix(), x.transMat());
	EXPECT_EQ(x * Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(2, 3, 4));
}

TEST(ScaledIso3, InverseUndoesTheMappingBothWays)
{
	for (const auto& x : sampleTransforms())
	{
		const ScaledIso3 inv = x.inverse();
		EXPECT_EQ(inv.center.has_value(), x.center.has_value());
		for (const auto& p : samplePoints)
		{
			// The first two checks apply the transforms one after the other; the last two multiply
			// them first, so they depend on the composition as well.
			EXPECT_LT(((inv * (x * p)) - p).norm(), 1e-11);
			EXPECT_LT(((x * (inv * p)) - p).norm(), 1e-11);
			EXPECT_LT((((x * inv) * p) - p).norm(), 1e-11);
			EXPECT_LT((((inv * x) * p) - p).norm(), 1e-11);
		}
	}
}

TEST(ScaledIso3, InverseFieldsWithAndWithoutCentre)
{
	const Eigen::Matrix3d r = rotationAbout({1, 0, 0}, 0.5);
	const ScaledIso3 x = centred({1, 2, 3}, r, {2, 0, -1}, 4.0);
	const ScaledIso3 inv = x.inverse();
	EXPECT_TRUE(inv.rotation.isApprox(r.transpose(), tol));
	EXPECT_DOUBLE_EQ(inv.scale, 0.25);
	// Solving q = t + c + s·R·(p − c) for p about the same centre gives the scale 1/s and the
	// translation −(1/s)·Rᵀ·t.
	EXPECT_TRUE(inv.translation.isApprox(-0.25 * r.transpose() * Eigen::Vector3d(2, 0, -1), tol));
	EXPECT_EQ(*inv.center, Eigen::Vector3d(1, 2, 3));

	// The unused rotation and scale are reset to identity and 1 rather than inverted.
	const ScaledIso3 none = centreless({1, -2, 3}).inverse();
	EXPECT_FALSE(none.center.has_value());
	EXPECT_EQ(none.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(none.scale, 1.0);
	EXPECT_EQ(none.translation, Eigen::Vector3d(-1, 2, -3));
}

TEST(ScaledIso3, InverseOfAZeroScaleIsRefused)
{
	Log::CaptureSink capture;
	// The reciprocals of these scales are infinite, zero and NaN, so none yields a usable inverse.
	for (double s : {0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
	{
		capture.clear();
		const ScaledIso3 inv = centred({1, 1, 1}, Eigen::Matrix3d::Identity(), {1, 2, 3}, s).inverse();
		EXPECT_EQ(capture.count(Log::Error), 1);
		EXPECT_TRUE(inv.toMatrix().allFinite());
		// The translation (1,2,3) is dropped as well, not negated; of the input just the centre
		// survives.
		EXPECT_EQ(inv.toMatrix(), Eigen::Matrix4d::Identity());
		EXPECT_EQ(*inv.center, Eigen::Vector3d(1, 1, 1));
	}
}

TEST(ScaledIso3, CompositionTable)
{
	const Eigen::Vector3d c1(1, 2, 3), c2(-1, 0, 4), t1(0.5, 0.5, 0), t2(2, -3, 1);
	const Eigen::Matrix3d r1 = rotationAbout({0, 0, 1}, 0.8), r2 = rotationAbout({1, 0, 0}, -0.4);

	{
		const ScaledIso3 ab = centred(c1, r1, t1, 2.0) * centred(c2, r2, t2, 3.0);
		EXPECT_TRUE(ab.rotation.isApprox(r1 * r2, tol));
		EXPECT_DOUBLE_EQ(ab.scale, 6.0);
		// Expanding a(b(p)) gives t1 + c1 + s1·R1·(t2 + c2 − c1) plus a part in p − c2. Keeping c2
		// as the centre means subtracting it from the constant part.
		EXPECT_TRUE(ab.translation.isApprox(t1 + c1 - c2 + 2.0 * r1 * (t2 + c2 - c1), tol));
		EXPECT_EQ(*ab.center, c2);
	}
	{
		const ScaledIso3 ab = centred(c1, r1, t1, 2.0) * centreless(t2);
		EXPECT_EQ(ab.rotation, r1);
		EXPECT_EQ(ab.scale, 2.0);
		EXPECT_EQ(ab.translation, t1 + t2);
		// Shifting first by t2 turns p − c1 into p − (c1 − t2), so the centre moves to (−1, 5, 2)
		// and the translations simply add.
		EXPECT_EQ(*ab.center, c1 - t2);
	}
	{
		// A shift applied last adds to the translation and leaves the centre, rotation and scale
		// of the right operand alone.
		const ScaledIso3 ab = centreless(t1) * centred(c2, r2, t2, 3.0);
		EXPECT_EQ(ab.rotation, r2);
		EXPECT_EQ(ab.scale, 3.0);
		EXPECT_EQ(ab.translation, t1 + t2);
		EXPECT_EQ(*ab.center, c2);
	}
	{
		const ScaledIso3 ab = centreless(t1) * centreless(t2);
		EXPECT_EQ(ab.rotation, Eigen::Matrix3d::Identity());
		EXPECT_EQ(ab.scale, 1.0);
		EXPECT_EQ(ab.translation, t1 + t2);
		EXPECT_FALSE(ab.center.has_value());
	}
}

TEST(ScaledIso3, CompositionMapsThroughBothOperands)
{
	// All 25 ordered pairs are tried, so each mix of centred and centre-less operands occurs in
	// both orders.
	const auto all = sampleTransforms();
	for (const auto& a : all)
		for (const auto& b : all)
			for (const auto& p : samplePoints)
				EXPECT_LT((((a * b) * p) - (a * (b * p))).norm(), 1e-10);
}

TEST(ScaledIso3, ConjugateMapsGOfXToGOfAOfX)
{
	const auto all = sampleTransforms();
	for (const auto& a : all)
		for (const auto& g : all)
		{
			const ScaledIso3 conj = a.conjugate(g);
			// Stated without an inverse of g: where g moves a point, the conjugate does what a did
			// before the move.
			for (const auto& p : samplePoints)
				EXPECT_LT(((conj * (g * p)) - (g * (a * p))).norm(), 1e-9);
			if (a.center)
			{
				ASSERT_TRUE(conj.center.has_value());
				// The centre travels with g. The centre (1,2,3) under the shift (2,−7,0.5) becomes
				// (3,−5,3.5).
				EXPECT_LT((*conj.center - g * *a.center).norm(), 1e-10);
			}
		}
}

TEST(ScaledIso3, RecenterKeepsTheMapping)
{
	const Eigen::Vector3d c(7, -3, 2);
	for (const auto& x : sampleTransforms())
	{
		ScaledIso3 moved = x;
		// A new centre d needs the translation t + c − d + s·R·(d − c). Doubling about 0 and
		// recentred at 1 gets the translation 1, and 1 + 1 + 2·(p − 1) is still 2p.
		moved.recenter(c);
		ASSERT_TRUE(moved.center.has_value());
		EXPECT_EQ(*moved.center, c);
		for (const auto& p : samplePoints)
			EXPECT_LT(((moved * p) - (x * p)).norm(), 1e-10);
	}

	// Gaining a centre would bring the dormant rotation and scale into effect, so they have to be
	// cleared first.
	ScaledIso3 none = centreless({1, 2, 3});
	none.recenter(c);
	EXPECT_EQ(none.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(none.scale, 1.0);
	EXPECT_EQ(none.translation, Eigen::Vector3d(1, 2, 3));
}

TEST(AverageScaledIso3, EmptyListIsTheIdentityAboutTheOrigin)
{
	// No transforms gives a result with a centre, unlike a list whose members all lack one.
	const ScaledIso3 avg = averageScaledIso3({}, std::nullopt);
	ASSERT_TRUE(avg.center.has_value());
	EXPECT_EQ(*avg.center, Eigen::Vector3d::Zero());
	EXPECT_EQ(avg.toMatrix(), Eigen::Matrix4d::Identity());
}

TEST(AverageScaledIso3, SingleCentredTransformIsReproduced)
{
	const ScaledIso3 x = centred({1, 2, 3}, rotationAbout({1, -1, 2}, 1.3), {4, 5, 6}, 1.7);
	// Leaving the weights out must equal giving the one transform the weight 1.
	for (const auto& weights : {std::optional<std::vector<double>>(), std::optional<std::vector<double>>(std::vector<double>{1.0})})
	{
		const ScaledIso3 avg = averageScaledIso3({x}, weights);
		EXPECT_NEAR(avg.scale, 1.7, tol);
		EXPECT_TRUE(avg.translation.isApprox(x.translation, tol));
		EXPECT_TRUE(avg.center->isApprox(*x.center, tol));
		EXPECT_TRUE(avg.rotation.isApprox(x.rotation, 1e-12));
	}
}

TEST(AverageScaledIso3, CentrelessTranslationsAndUnnormalisedWeights)
{
	const std::vector<ScaledIso3> ts = {centreless({1, 0, 0}), centreless({3, 0, 0})};

	// Without weights each transform counts 1/n, so (1 + 3) / 2 = 2.
	const ScaledIso3 byDefault = averageScaledIso3(ts, std::nullopt);
	EXPECT_FALSE(byDefault.center.has_value());
	EXPECT_TRUE(byDefault.translation.isApprox(Eigen::Vector3d(2, 0, 0), tol));
	EXPECT_EQ(byDefault.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(byDefault.scale, 1.0);

	// Given weights are used as they are, not divided by their sum: 1·1 + 1·3 = 4. An empty list
	// counts as no weights.
	const ScaledIso3 weighted = averageScaledIso3(ts, std::vector<double>{1.0, 1.0});
	EXPECT_TRUE(weighted.translation.isApprox(Eigen::Vector3d(4, 0, 0), tol));

	const ScaledIso3 emptyList = averageScaledIso3(ts, std::vector<double>{});
	EXPECT_TRUE(emptyList.translation.isApprox(Eigen::Vector3d(2, 0, 0), tol));
}

TEST(AverageScaledIso3, ScaleIsTheWeightedGeometricMean)
{
	const Eigen::Matrix3d r = rotationAbout({0, 1, 0}, 0.9);
	const std::vector<ScaledIso3> ts = {
		centred({0, 0, 0}, r, {0, 0, 0}, 1.0),
		centred({2, 0, 0}, r, {0, 0, 0}, 4.0)};
	const ScaledIso3 avg = averageScaledIso3(ts, std::nullopt);
	// √(1·4) = 2, where an arithmetic mean would give 2.5.
	EXPECT_NEAR(avg.scale, 2.0, tol);
	EXPECT_TRUE(avg.center->isApprox(Eigen::Vector3d(1, 0, 0), tol));
	EXPECT_TRUE(avg.rotation.isApprox(r, 1e-12));

	const ScaledIso3 skewed = averageScaledIso3(ts, std::vector<double>{0.25, 0.75});
	EXPECT_NEAR(skewed.scale, std::pow(4.0, 0.75), tol);
	EXPECT_TRUE(skewed.center->isApprox(Eigen::Vector3d(1.5, 0, 0), tol));
}

TEST(AverageScaledIso3, CentreIsTheMeanOfTheCentresPresent)
{
	ScaledIso3 a = centred({2, 0, 0}, Eigen::Matrix3d::Identity(), {0, 0, 0}, 1.0);
	ScaledIso3 b = centred({0, 4, 0}, Eigen::Matrix3d::Identity(), {0, 0, 0}, 1.0);
	ScaledIso3 none = centreless({0, 0, 9});
	none.rotation = Eigen::Matrix3d::Identity();
	none.scale = 1.0;
	// The centre is averaged over a and b alone, with their weights divided by 0.75. The
	// translation takes every member at its raw weight, so the centre-less one gives 3·9 = 27.
	const ScaledIso3 avg = averageScaledIso3({a, none, b}, std::vector<double>{0.5, 3.0, 0.25});
	ASSERT_TRUE(avg.center.has_value());
	EXPECT_TRUE(avg.center->isApprox(Eigen::Vector3d(2.0 * 0.5 / 0.75, 4.0 * 0.25 / 0.75, 0), tol));
	EXPECT_TRUE(avg.translation.isApprox(Eigen::Vector3d(0, 0, 27), tol));

	// The one centred transform weighs nothing, so there is no weight to divide by and the result
	// has no centre.
	const ScaledIso3 noPositiveWeight = averageScaledIso3({a, none}, std::vector<double>{0.0, 1.0});
	EXPECT_FALSE(noPositiveWeight.center.has_value());
	EXPECT_EQ(noPositiveWeight.rotation, Eigen::Matrix3d::Identity());
	EXPECT_EQ(noPositiveWeight.scale, 1.0);
}

TEST(AverageScaledIso3, RefusesWeightListsThatDoNotFit)
{
	const std::vector<ScaledIso3> ts = {
		centred({1, 0, 0}, Eigen::Matrix3d::Identity(), {5, 0, 0}, 2.0),
		centred({0, 1, 0}, Eigen::Matrix3d::Identity(), {0, 5, 0}, 2.0)};
	// Two lists of the wrong length and two with a non-finite weight. The empty list is absent
	// because it is valid input.
	const std::vector<std::vector<double>> bad = {
		{1.0},
		{0.5, 0.5, 0.5},
		{0.5, std::numeric_limits<double>::quiet_NaN()},
		{0.5, std::numeric_limits<double>::infinity()},
	};
	Log::CaptureSink capture;
	for (const auto& weights : bad)
	{
		capture.clear();
		const ScaledIso3 avg = averageScaledIso3(ts, weights);
		EXPECT_EQ(capture.count(Log::Error), 1);
		ASSERT_TRUE(avg.center.has_value());
		EXPECT_EQ(*avg.center, Eigen::Vector3d::Zero());
		EXPECT_EQ(avg.toMatrix(), Eigen::Matrix4d::Identity());
	}
}

TEST(AverageScaledIso3, RefusesNonPositiveScalesWhenTheScaleIsAveraged)
{
	Log::CaptureSink capture;
	// A geometric mean needs positive scales. The whole result falls back to the identity, so the
	// translation (1,0,0) is lost too.
	for (double s : {0.0, -1.0})
	{
		capture.clear();
		const ScaledIso3 avg = averageScaledIso3({centred({0, 0, 0}, Eigen::Matrix3d::Identity(), {1, 0, 0}, s)}, std::nullopt);
		EXPECT_EQ(capture.count(Log::Error), 1);
		EXPECT_EQ(avg.toMatrix(), Eigen::Matrix4d::Identity());
	}
}
