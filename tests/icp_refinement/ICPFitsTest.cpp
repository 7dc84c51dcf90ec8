// The least-squares fits of the five models, mostly as one table over the models: what each
// recovers, its fall-backs on degenerate input, the weights, the robust scale, and aliasing of
// the current and the result matrix.
#include "tests/icp_refinement/ICPTestData.h"
#include "tests/support/LinearAlgebra.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace Talvenor::ICPTest {
namespace {

using namespace ASCRegistrationMethods::ICPUtils;

// Turns a model known at run time into the template argument that fitMatrixToPoints needs, so the
// tests can loop over the models. A new model needs a case here; without one it reaches the final
// return and reports false with the result untouched.
bool fit(DeformationModel model, const PairedPointsWithMetadataVector& pairs, const Eigen::Matrix4d& current, const Correspondences& c,
		 Eigen::Matrix4d& result, const std::vector<double>& classWeights, bool robust)
{
	switch (model)
	{
	case DeformationModel::Translation: return fitMatrixToPoints<DeformationModel::Translation>(pairs, current, c, result, classWeights, robust);
	case DeformationModel::Rigid: return fitMatrixToPoints<DeformationModel::Rigid>(pairs, current, c, result, classWeights, robust);
	case DeformationModel::RigidScaling: return fitMatrixToPoints<DeformationModel::RigidScaling>(pairs, current, c, result, classWeights, robust);
	case DeformationModel::VolumePreserving:
		return fitMatrixToPoints<DeformationModel::VolumePreserving>(pairs, current, c, result, classWeights, robust);
	case DeformationModel::FullAffine: return fitMatrixToPoints<DeformationModel::FullAffine>(pairs, current, c, result, classWeights, robust);
	}
	return false;
}

// One class of source points paired with their images under a matrix, and all correspondences.
struct Problem
{
	// The source is moved into its class first, so the sizes below are read from sources[0] and
	// not from the emptied parameter. Point j pairs with target j, so the target must have at
	// least as many points.
	Problem(std::vector<Eigen::Vector3d> source, const std::vector<Eigen::Vector3d>& target)
	{
		sources.push_back(makeClass(std::move(source)));
		targets.push_back(makeClass(target));
		weights.emplace_back(sources[0].points.size(), 1.0);
		for (int j = 0; j < static_cast<int>(sources[0].points.size()); ++j)
			correspondences.emplace_back(0, j);
	}
	// The source is passed on by copy on purpose. The same argument list also reads it in
	// transformed(), and the order in which arguments are evaluated is not fixed, so moving it
	// could hand over an empty cloud.
	Problem(std::vector<Eigen::Vector3d> source, const Eigen::Matrix4d& m)
		: Problem(source, transformed(m, source))
	{
	}

	// The result starts as NaN, so a fit that writes nothing fails every later comparison instead
	// of passing with an old value. The return value of fit is dropped here; the test of refusals
	// calls fit directly.
	Eigen::Matrix4d run(DeformationModel model, bool robust = false, const Eigen::Matrix4d& current = Eigen::Matrix4d::Identity()) const
	{
		const PairedPointsWithMetadataVector pairs(sources, targets, weights);
		Eigen::Matrix4d result = Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
		fit(model, pairs, current, correspondences, result, classWeights, robust);
		return result;
	}

	std::vector<PointsWithMetadata> sources;
	std::vector<PointsWithMetadata> targets;
	std::vector<std::vector<double>> weights;
	Correspondences correspondences;
	std::vector<double> classWeights{1.0};
};

// The seed is fixed, and tests rely on that: they call this several times with the same count and
// expect the same points, for instance to build a target and later the source it belongs to.
std::vector<Eigen::Vector3d> cloud(int n = 60)
{
	return surfaceSample(n, 5);
}

// Twelve points that spread in x and y but all have z = 0. They fix a rotation and a scale, but
// leave open what a general affine map does along z.
std::vector<Eigen::Vector3d> coplanar()
{
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < 12; ++i)
		points.emplace_back(3.0 * std::cos(i * 0.7) + 0.2 * i, 2.0 * std::sin(i * 1.3), 0.0);
	return points;
}

TEST(ICPFits, EachModelRecoversATransformOfItsOwnClass)
{
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		const std::vector<Eigen::Vector3d> source = cloud();
		const Eigen::Matrix4d truth = modelTransform(model);
		// The robust weights are alike only under the true matrix (every residual 0), which a
		// volume-preserving fit of an anisotropic source needs to be exact in one step.
		const Eigen::Matrix4d robustStart = model == DeformationModel::VolumePreserving ? truth : Eigen::Matrix4d::Identity();
		// For the other models the identity will do as the robust start. When a member of the
		// model's class maps every pair exactly, the weighted sum is 0 there whatever the positive
		// weights are, so uneven weights do not shift the answer.
		EXPECT_LT((Problem(source, truth).run(model) - truth).norm(), 1e-9);
		EXPECT_LT((Problem(source, truth).run(model, true, robustStart) - truth).norm(), 1e-9);
	}
}

TEST(ICPFits, ModelsKeepTheirOwnClassOnForeignInput)
{
	const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	const Eigen::Matrix4d rotated = affine(rotation, Eigen::Vector3d(1, 2, 3));
	// Determinant -1, which no rotation can reach; it tests that the turning models do not answer
	// with a reflection.
	const Eigen::Matrix4d mirror = affine(Eigen::Vector3d(-1, 1, 1).asDiagonal(), Eigen::Vector3d::Zero());
	Eigen::Matrix3d general;
	// The determinant is 1.105 - 0.023 - 0.0165 = 1.0655, so the volume-preserving fit has to
	// rescale it to reach 1, while the full affine fit must return it as it stands.
	general << 1.3, 0.2, -0.1, 0.05, 0.8, 0.3, -0.2, 0.1, 1.1;
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		// All three fits are run for every model, and each case below looks at the one that
		// strains its own constraint.
		const Eigen::Matrix3d translationOfRotated = Problem(cloud(), rotated).run(model).topLeftCorner<3, 3>();
		const Eigen::Matrix3d ofMirror = Problem(cloud(), mirror).run(model).topLeftCorner<3, 3>();
		const Eigen::Matrix3d ofGeneral = Problem(cloud(), affine(general, Eigen::Vector3d::Zero())).run(model).topLeftCorner<3, 3>();
		switch (model)
		{
		case DeformationModel::Translation:
			EXPECT_EQ(translationOfRotated, Eigen::Matrix3d::Identity());
			break;
		case DeformationModel::Rigid:
			// The determinant rules out a reflection and the product with the transpose rules out
			// scaling or shear; together they say that the result is a proper rotation.
			EXPECT_NEAR(ofMirror.determinant(), 1.0, 1e-12);
			EXPECT_LT((ofMirror * ofMirror.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
			break;
		case DeformationModel::RigidScaling:
			// Just the sign is checked, since the scale of this model is free and the best one for
			// a mirrored cloud is not known in advance.
			EXPECT_GT(ofMirror.determinant(), 0.0);
			break;
		case DeformationModel::VolumePreserving:
			EXPECT_NEAR(ofGeneral.determinant(), 1.0, 1e-12);
			break;
		case DeformationModel::FullAffine:
			EXPECT_LT((ofGeneral - general).norm(), 1e-12);
			break;
		}
	}
}

TEST(ICPFits, OneCorrespondenceGivesItsTranslationInEveryModel)
{
	// The expected shift is (4, -1, 7) - (1, 2, 3) = (3, -3, 4). The comparison is exact and is
	// the same for robust fits, as the weight of a single pair has nothing to be balanced against.
	const Problem problem({Eigen::Vector3d(1, 2, 3)}, std::vector<Eigen::Vector3d>{Eigen::Vector3d(4, -1, 7)});
	for (DeformationModel model : allModels)
		for (bool robust : {false, true})
		{
			SCOPED_TRACE(modelName(model));
			const Eigen::Matrix4d m = problem.run(model, robust);
			EXPECT_EQ(m, affine(Eigen::Matrix3d::Identity(), Eigen::Vector3d(3, -3, 4)));
		}
}

// Two correspondences, or several on one line, fix every turn but the one about their line: each
// model that turns takes the smallest rotation carrying the source line onto the target line.
TEST(ICPFits, CorrespondencesOnALineAreNotTurnedAboutIt)
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
	const Eigen::Vector3d along = Eigen::Vector3d(1, 2, 2) / 3.0;
	for (const int n : {2, 3})
	{
		std::vector<Eigen::Vector3d> source, target;
		for (int k = 0; k < n; ++k)
		{
			// The points lie hundreds of units from the origin but 10 apart, so a fit that did not
			// take out the means accurately would miss the 1e-9 bound.
			source.push_back(Eigen::Vector3d(400, -300, 200) + 10.0 * k * along);
			target.push_back(1.5 * turn * source.back() + Eigen::Vector3d(3, 1, -2));
		}
		const Problem problem(source, target);
		// Differs from turn, which also spins about the line. The points carry no trace of that
		// spin, so it must not appear in the result.
		const Eigen::Matrix3d smallest = TestSupport::rotationBetween(along, turn * along);
		for (DeformationModel model : allModels)
		{
			if (model == DeformationModel::Translation)
				continue;
			SCOPED_TRACE(std::string(modelName(model)) + " " + std::to_string(n));
			const Eigen::Matrix4d m = problem.run(model);
			// The targets are 15 apart and the sources 10, which gives the factor 1.5.
			// VolumePreserving is expected to scale too: on a line it does not hold its
			// determinant at 1.
			const double scale = model == DeformationModel::Rigid ? 1.0 : 1.5;
			EXPECT_LT((m.topLeftCorner<3, 3>() - scale * smallest).norm(), 1e-9);
			// A rigid map cannot stretch a spacing of 10 to 15, so it is left out; the other
			// models must hit every target.
			if (model != DeformationModel::Rigid)
			{
				for (int k = 0; k < n; ++k)
					EXPECT_LT(((m * source[k].homogeneous()).head<3>() - target[k]).norm(), 1e-9);
			}
		}
	}
}

// The volume-preserving linear part by the ratios of the target and source spreads along the
// singular vectors of the cross-covariance, normalised to determinant 1 (equal weights).
Eigen::Matrix3d spreadRatioRule(const std::vector<Eigen::Vector3d>& source, const std::vector<Eigen::Vector3d>& target)
{
	// Both means divide by the source count, so the two lists must be of equal length. The source
	// must also spread along all three axes, because its spread is a divisor below.
	Eigen::Vector3d sourceMean = Eigen::Vector3d::Zero(), targetMean = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < source.size(); ++i)
	{
		sourceMean += source[i] / static_cast<double>(source.size());
		targetMean += target[i] / static_cast<double>(source.size());
	}
	// With the target on the left of the product, the columns of u are directions in target space
	// and those of v directions in source space. The sums below project each cloud on its own set.
	Eigen::Matrix3d k = Eigen::Matrix3d::Zero();
	for (std::size_t i = 0; i < source.size(); ++i)
		k += (target[i] - targetMean) * (source[i] - sourceMean).transpose();
	const TestSupport::Svd3 svd = TestSupport::svd(k);
	Eigen::Vector3d ratio;
	for (int axis = 0; axis < 3; ++axis)
	{
		double a = 0.0, b = 0.0;
		for (std::size_t i = 0; i < source.size(); ++i)
		{
			a += std::pow(svd.v.col(axis).dot(source[i] - sourceMean), 2);
			b += std::pow(svd.u.col(axis).dot(target[i] - targetMean), 2);
		}
		ratio(axis) = std::sqrt(b / a);
	}
	// Dividing by the cube root of the product makes the three scales multiply to 1: ratios 2, 2,
	// 2 give c = 2 and scales 1, 1, 1.
	const double c = std::cbrt(ratio.prod());
	// Either 1 or -1. Put on the last axis, it cancels a reflection in u or v, so the determinant
	// of the product is +1.
	const double d = svd.u.determinant() * svd.v.determinant();
	return svd.u * Eigen::Vector3d(ratio(0) / c, ratio(1) / c, d * ratio(2) / c).asDiagonal() * svd.v.transpose();
}

// The volume-preserving scales come from the least-squares linear part, which recovers a stretch
// of any source; for a source spreading equally in every direction they equal the spread ratios.
TEST(ICPFits, VolumePreservingMatchesSpreadRatiosOnIsotropicSources)
{
	// The cube corners have mean 0 and the same sum of squares, 8, along every direction. The
	// spread ratio on each axis is then the singular value of the map itself, so the expected
	// matrix is general divided by the cube root of 1.0655, about 1.021.
	const std::vector<Eigen::Vector3d> corners{{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
	Eigen::Matrix3d general;
	general << 1.3, 0.2, -0.1, 0.05, 0.8, 0.3, -0.2, 0.1, 1.1;
	const std::vector<Eigen::Vector3d> target = transformed(affine(general, Eigen::Vector3d(1, 2, 3)), corners);
	const Eigen::Matrix3d expected = spreadRatioRule(corners, target);
	EXPECT_LT((Problem(corners, target).run(DeformationModel::VolumePreserving).topLeftCorner<3, 3>() - expected).norm(), 1e-12);
}

// A source much longer than wide under a stretch of determinant 1 along other axes: the fit is
// exact, where the spread ratios would miss by more than 0.5 in an entry.
TEST(ICPFits, VolumePreservingRecoversAnExactMapOfAnAnisotropicSource)
{
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 2, 2).normalized()).toRotationMatrix();
	std::vector<Eigen::Vector3d> source;
	// 63 points in a box reaching 24, 1.5 and 0.4 from its centre along its own axes, then turned
	// and shifted away from the origin.
	for (int x = -3; x <= 3; ++x)
		for (int y = -1; y <= 1; ++y)
			for (int z = -1; z <= 1; ++z)
				source.push_back(turn * Eigen::Vector3d(8.0 * x, 1.5 * y, 0.4 * z) + Eigen::Vector3d(10, -4, 2));
	// Stretched along axes that are not the source's own, then turned.
	const Eigen::Matrix3d across = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 0, 1).normalized()).toRotationMatrix();
	const Eigen::Matrix3d other = Eigen::AngleAxisd(0.9, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
	// The scales multiply to 2.5 * 0.5 * 0.8 = 1, so the truth belongs to the model and an exact
	// answer exists. The columns of across are the source directions that get stretched.
	const Eigen::Matrix3d stretch = other * Eigen::Vector3d(2.5, 0.5, 0.8).asDiagonal() * across.transpose();
	ASSERT_NEAR(stretch.determinant(), 1.0, 1e-12);
	const Eigen::Matrix4d truth = affine(stretch, Eigen::Vector3d(-3, 7, 1));
	const std::vector<Eigen::Vector3d> target = transformed(truth, source);

	// Guards the test itself: if the spread ratios came close here as well, the exact result below
	// would not tell the two rules apart.
	EXPECT_GT((spreadRatioRule(source, target) - stretch).cwiseAbs().maxCoeff(), 0.5);
	for (bool robust : {false, true})
	{
		SCOPED_TRACE(robust);
		// Starting from the truth makes every residual 0, so the robust weights are all alike. The
		// plain fit ignores this argument.
		const Eigen::Matrix4d fitted = Problem(source, target).run(DeformationModel::VolumePreserving, robust, truth);
		EXPECT_LT((fitted - truth).cwiseAbs().maxCoeff(), 1e-9);
		EXPECT_NEAR(fitted.block(0, 0, 3, 3).determinant(), 1.0, 1e-12);
	}
}

TEST(ICPFits, ScaleOfACopyScaledAboutAnyCentre)
{
	for (const Eigen::Vector3d& centre : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(40, -10, 7)})
	{
		// Maps p to 2p - centre, which leaves the centre in place and doubles every distance from
		// it. The determinant is 8 and its cube root is 2 for either centre, so the translation
		// must not leak into the scale.
		const Eigen::Matrix4d scaled = affine(2.0 * Eigen::Matrix3d::Identity(), -centre);
		const Eigen::Matrix4d m = Problem(cloud(), scaled).run(DeformationModel::RigidScaling);
		EXPECT_NEAR(std::cbrt(m.topLeftCorner<3, 3>().determinant()), 2.0, 1e-12);
	}
}

TEST(ICPFits, DegenerateGeometryFallsBackToRigidScalingExactly)
{
	const Eigen::Matrix4d similarity = affine(1.3 * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(1, 0, 2));
	Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
	// Adds 0.4 z to x. On the coplanar cloud z is 0, so just the translation remains; the point
	// (1, 0, 3) of the three-point case does move, to x = 2.2 before the translation.
	shear(0, 2) = 0.4;
	const struct
	{
		const char* name;
		DeformationModel model;
		std::vector<Eigen::Vector3d> source;
	} cases[] = {
		{"coplanar, volume preserving", DeformationModel::VolumePreserving, coplanar()},
		{"coplanar, full affine", DeformationModel::FullAffine, coplanar()},
		{"three points, full affine", DeformationModel::FullAffine, {{0, 0, 0}, {1, 0, 3}, {0, 2, 1}}},
	};
	// Three points always lie in a plane, so they are degenerate for an affine map just as the
	// coplanar cloud is. Results are compared exactly: the fall-back has to be the rigid-scaling
	// fit itself, with the same weights, not something close to it.
	for (const auto& c : cases)
		for (const Eigen::Matrix4d& truth : {similarity, affine(shear, Eigen::Vector3d(0, 1, 0))})
			for (bool robust : {false, true})
			{
				SCOPED_TRACE(c.name);
				const Problem problem(c.source, truth);
				EXPECT_EQ(problem.run(c.model, robust), problem.run(DeformationModel::RigidScaling, robust));
			}
}

TEST(ICPFits, WeightsScaleFreelyAndCountSquaredInFullAffine)
{
	// Noisy pairs, so that the weights matter.
	std::vector<Eigen::Vector3d> target = transformed(modelTransform(DeformationModel::FullAffine), cloud(30));
	Random::Generator generator(3);
	for (Eigen::Vector3d& p : target)
		p += Eigen::Vector3d(generator.normal(0, 0.5), generator.normal(0, 0.5), generator.normal(0, 0.5));
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		Problem plain(cloud(30), target);
		Problem doubled = plain;
		// A factor common to all weights multiplies the whole sum and leaves its minimum where it
		// was. The same holds for the class weight below, as there is one class.
		for (double& w : doubled.weights[0])
			w = 2.0;
		EXPECT_LT((doubled.run(model, true) - plain.run(model, true)).norm(), 1e-9);

		Problem classDoubled = plain;
		classDoubled.classWeights = {2.0};
		EXPECT_LT((classDoubled.run(model) - plain.run(model)).norm(), 1e-9);

		// One correspondence weighted 2 in FullAffine acts as weight 4 in the other models.
		Problem heavier = plain;
		// Point 7 alone is made heavier. Unlike a common factor, this does change the answer,
		// because the noise leaves no map that fits every pair.
		heavier.weights[0][7] = model == DeformationModel::FullAffine ? 2.0 : 4.0;
		Problem squared = plain;
		squared.weights[0][7] = 4.0;
		if (model == DeformationModel::FullAffine)
		{
			// Weight 2 in the affine fit minimises the same sum as weight 4 in a plain weighted
			// affine least-squares problem: compare against that solved directly.
			Eigen::MatrixXd a(3 * 30, 12);
			Eigen::VectorXd b(3 * 30);
			a.setZero();
			// Three equations per point, one for each target coordinate, in twelve unknowns that
			// hold the upper 3x4 part of the matrix row by row.
			for (int i = 0; i < 30; ++i)
			{
				// Multiplying both sides of an equation by the root of the weight makes its
				// squared residual count by the weight: s is 2 for point 7 and 1 for the rest.
				const double s = std::sqrt(squared.weights[0][static_cast<std::size_t>(i)]);
				for (int c = 0; c < 3; ++c)
				{
					// Row 3i + c touches the four unknowns of matrix row c alone. For point 7 and
					// c = 1 that is equation 22 with columns 4 to 7, the last one for the
					// translation.
					a.block<1, 3>(3 * i + c, 4 * c) = s * plain.sources[0].points[static_cast<std::size_t>(i)].transpose();
					a(3 * i + c, 4 * c + 3) = s;
					b(3 * i + c) = s * target[static_cast<std::size_t>(i)](c);
				}
			}
			const Eigen::VectorXd x = TestSupport::leastSquares(a, b);
			Eigen::Matrix4d direct = Eigen::Matrix4d::Identity();
			// Reads the unknowns back in the order in which the columns were laid out, four to a
			// matrix row; the bottom row stays that of the identity.
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 4; ++c)
					direct(r, c) = x(4 * r + c);
			EXPECT_LT((heavier.run(model) - direct).norm(), 1e-9);
		}
		else
			EXPECT_LT((heavier.run(model) - squared.run(model)).norm(), 1e-12);
	}
}

TEST(ICPFits, CurrentMattersOnlyToRobustFitsAndMayBeTheResult)
{
	std::vector<Eigen::Vector3d> target = transformed(modelTransform(DeformationModel::Rigid), coplanar());
	target[3] += Eigen::Vector3d(0, 0, 9);  // an outlier, so that the robust weights differ
	const Problem problem(coplanar(), target);
	const PairedPointsWithMetadataVector pairs(problem.sources, problem.targets, problem.weights);
	const Eigen::Matrix4d other = affine(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.5, 0, 0));
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		// Compared exactly: without robust weights the current matrix must not enter the
		// computation at all.
		EXPECT_EQ(problem.run(model, false, other), problem.run(model, false));
		// The coplanar source makes VolumePreserving and FullAffine fall back, which must still
		// weigh by the caller's matrix when it is also the result.
		Eigen::Matrix4d distinct;
		fit(model, pairs, other, problem.correspondences, distinct, problem.classWeights, true);
		Eigen::Matrix4d shared = other;
		// Here current and result are one object. Writing to the result before the weights have
		// been computed from the current would change those weights, and the result would differ
		// from the one with separate matrices.
		fit(model, pairs, shared, problem.correspondences, shared, problem.classWeights, true);
		EXPECT_EQ(shared, distinct);
		// Shows that the current really counts. If it were ignored, the two results above would
		// agree without proving anything.
		EXPECT_NE(distinct, problem.run(model, true));
	}
}

TEST(ICPFits, NoWeightGivesTheIdentityAndFalse)
{
	// Two ways to have nothing to fit: ten pairs whose class has weight 0, and no pairs at all.
	Problem problem(cloud(10), modelTransform(DeformationModel::Rigid));
	problem.classWeights = {0.0};
	const Problem none({}, std::vector<Eigen::Vector3d>{});
	// The cast in the inner loop gives both list entries the same pointer type, which a braced
	// list needs, since problem is not const and none is.
	for (DeformationModel model : allModels)
		for (const Problem* p : {static_cast<const Problem*>(&problem), &none})
		{
			SCOPED_TRACE(modelName(model));
			const PairedPointsWithMetadataVector pairs(p->sources, p->targets, p->weights);
			// Starts as zero, so finding the identity afterwards proves that it was written even
			// though the fit returned false.
			Eigen::Matrix4d result = Eigen::Matrix4d::Zero();
			EXPECT_FALSE(fit(model, pairs, Eigen::Matrix4d::Identity(), p->correspondences, result, p->classWeights, true));
			EXPECT_EQ(result, Eigen::Matrix4d::Identity());
		}
}

TEST(ICPFits, RobustScaleIsTheMedianOfClassMedians)
{
	// Class 0 holds 1, 3, 2 with median 2 and class 1 holds 4, 10 with median 7, so the result is
	// (2 + 7) / 2 = 4.5. The median of all five values together would be 3: each class has one
	// say, however many points it has.
	const std::vector<std::tuple<double, int, double>> twoClasses{{1, 0, 1}, {3, 0, 1}, {2, 0, 1}, {4, 1, 1}, {10, 1, 1}};
	EXPECT_DOUBLE_EQ(medianOfMedians(twoClasses), 4.5);
	EXPECT_NEAR(1.4826 * medianOfMedians(twoClasses), 6.6717, 1e-4);
	// Unsorted and even in number: the middle values 2 and 3 average to 2.5, and with one class
	// that is the final result.
	const std::vector<std::tuple<double, int, double>> oneClass{{4, 0, 1}, {1, 0, 1}, {3, 0, 1}, {2, 0, 1}};
	EXPECT_DOUBLE_EQ(medianOfMedians(oneClass), 2.5);
	EXPECT_NEAR(1.4826 * medianOfMedians(oneClass), 3.7065, 1e-4);
	// No residuals give 0 rather than a read from an empty list; the weight must then cope with a
	// scale of 0, as checked below.
	EXPECT_EQ(medianOfMedians({}), 0.0);

	const double sigma = 1.4826 * 4.5;
	// The expected values follow 1 / (1 + (r / sigma)^2): for r = 10 the ratio is 1.499, its
	// square 2.247, and 1 / 3.247 = 0.308. At r = sigma this is one half, at r = 0 it is 1.
	EXPECT_NEAR(robustWeight(10, sigma), 0.3080, 1e-4);  // its square, 0.0949, is the weight kept
	EXPECT_NEAR(std::pow(robustWeight(1, sigma), 2), 0.9565, 1e-4);
	EXPECT_DOUBLE_EQ(robustWeight(sigma, sigma), 0.5);
	EXPECT_EQ(robustWeight(0, sigma), 1.0);
	// An exact match has no scale: weight 1, never 0/0.
	for (double s : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
	{
		// A scale that is zero, negative or not finite switches the weighting off, so a residual
		// of 2 counts as fully as one of 0.
		EXPECT_EQ(robustWeight(0.0, s), 1.0);
		EXPECT_EQ(robustWeight(2.0, s), 1.0);
	}
}

TEST(ICPFits, RobustFitOfAnExactMatchIsFinite)
{
	// Paired with itself and started at the identity, the cloud has residuals of 0 throughout, so
	// the scale is 0 as well. A NaN from dividing the two would reach the matrix, and the norm
	// check fails on NaN.
	const std::vector<Eigen::Vector3d> points = cloud(40);
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		const Eigen::Matrix4d m = Problem(points, points).run(model, true);
		EXPECT_LT((m - Eigen::Matrix4d::Identity()).norm(), 1e-9);
	}
}

}
}
