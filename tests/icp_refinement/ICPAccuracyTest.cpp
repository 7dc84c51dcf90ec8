// End-to-end accuracy of the multi-class ICP on an asymmetric closed surface sampled to 2,000
// points per class: exact copies, noise on both sides, partial overlap with clutter, and two
// objects under different motions.
#include "icp_refinement/MulticlassICP.h"

#include "tests/icp_refinement/ICPTestData.h"
#include "tests/support/LinearAlgebra.h"

#include <gtest/gtest.h>


namespace Talvenor::ICPTest {
namespace {

using namespace ASCRegistrationMethods;
using ICPUtils::CorrespondenceDirection;

// ran stays false and matrices stays empty unless runModel fills them, so a test has to assert ran
// before it reads a matrix.
struct Outcome
{
	bool ran = false;
	ICPRunReport report;
	std::vector<Eigen::Matrix4d> matrices;  // per class: moving points before -> after
};

// The model and the per-object switch are template arguments, hence the dispatch in run. The ICP
// moves its moving points in place, so it works on a copy, and the untouched input serves
// afterwards as the "before" side of the matrix fit.
template <DeformationModel M, bool perObject>
Outcome runModel(const std::vector<PointsWithMetadata>& fixed, const std::vector<PointsWithMetadata>& moving, CorrespondenceDirection direction,
				 double interdependence)
{
	Outcome out;
	std::vector<PointsWithMetadata> moved = moving;
	out.ran = configureAndRunICP<M, perObject>(fixed, moved, static_cast<int>(fixed.size()), 500, direction, std::vector<double>(fixed.size(), 1.0),
											   interdependence, nullptr, &out.report);
	// The matrix each class moved by, recovered as the method does: one plain affine fit.
	for (std::size_t k = 0; k < moving.size(); ++k)
	{
		// Each class is fitted alone, as a one-element vector, which is why the correspondences
		// below use index 0. Point j is paired with itself after the run, so this relies on the
		// ICP keeping the number and order of the points.
		const std::vector<PointsWithMetadata> before{moving[k]};
		const std::vector<PointsWithMetadata> after{moved[k]};
		const std::vector<std::vector<double>> weights{std::vector<double>(moving[k].points.size(), 1.0)};
		ICPUtils::Correspondences correspondences;
		for (int j = 0; j < static_cast<int>(moving[k].points.size()); ++j)
			correspondences.emplace_back(0, j);
		Eigen::Matrix4d m;
		// The fit is a full affine one whatever M is, so it can express the motion of every model
		// and does not force the result into the shape the test expects.
		ICPUtils::fitMatrixToPoints<DeformationModel::FullAffine>(ICPUtils::PairedPointsWithMetadataVector(before, after, weights),
																  Eigen::Matrix4d::Identity(), correspondences, m, {1.0}, false);
		out.matrices.push_back(m);
	}
	return out;
}

// Turns the runtime model into the matching runModel instantiation; a new model needs its own case
// here.
Outcome run(DeformationModel model, const std::vector<PointsWithMetadata>& fixed, const std::vector<PointsWithMetadata>& moving,
			CorrespondenceDirection direction = CorrespondenceDirection::Symmetric, double interdependence = 1.0)
{
	// An exact comparison: 1.0 selects the shared variant, and any other value, such as 0.0, the
	// per-object one.
	const bool perObject = interdependence != 1.0;
	switch (model)
	{
	case DeformationModel::Translation:
		return perObject ? runModel<DeformationModel::Translation, true>(fixed, moving, direction, interdependence)
						 : runModel<DeformationModel::Translation, false>(fixed, moving, direction, interdependence);
	case DeformationModel::Rigid:
		return perObject ? runModel<DeformationModel::Rigid, true>(fixed, moving, direction, interdependence)
						 : runModel<DeformationModel::Rigid, false>(fixed, moving, direction, interdependence);
	case DeformationModel::RigidScaling:
		return perObject ? runModel<DeformationModel::RigidScaling, true>(fixed, moving, direction, interdependence)
						 : runModel<DeformationModel::RigidScaling, false>(fixed, moving, direction, interdependence);
	case DeformationModel::VolumePreserving:
		return perObject ? runModel<DeformationModel::VolumePreserving, true>(fixed, moving, direction, interdependence)
						 : runModel<DeformationModel::VolumePreserving, false>(fixed, moving, direction, interdependence);
	case DeformationModel::FullAffine:
		return perObject ? runModel<DeformationModel::FullAffine, true>(fixed, moving, direction, interdependence)
						 : runModel<DeformationModel::FullAffine, false>(fixed, moving, direction, interdependence);
	}
	// Reached only for a model without a case; ran is false in this result, so the caller's
	// ASSERT_TRUE fails.
	return {};
}

// Adds independent normal noise of standard deviation sigma to each coordinate. The seed fixes the
// sequence, so clouds that should have unrelated noise need different seeds.
void addNoise(std::vector<Eigen::Vector3d>& points, double sigma, std::uint64_t seed)
{
	Random::Generator generator(seed);
	for (Eigen::Vector3d& p : points)
		p += Eigen::Vector3d(generator.normal(0, sigma), generator.normal(0, sigma), generator.normal(0, sigma));
}

// Rotation (degrees, of the orthogonal polar factor) and translation (mm) of found * truth, which
// is the identity for a perfect recovery of truth's inverse.
PoseError residual(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Eigen::Matrix4d e = found * truth;
	const TestSupport::Svd3 svd = TestSupport::svd(e.topLeftCorner<3, 3>());
	// With e = U S V^T, U V^T is the nearest orthogonal matrix. Scale and shear sit in S and drop
	// out, so the angle measures rotation alone.
	const Eigen::Matrix3d r = svd.u * svd.v.transpose();
	// A rotation by t has trace 1 + 2 cos t: trace 3 gives 0 degrees, trace 1 gives 90. Rounding
	// can push the quotient just past 1, where acos would return NaN, hence the clamp.
	const double c = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
	return {std::acos(c) * 180.0 / std::numbers::pi, e.topRightCorner<3, 1>().norm()};
}

TEST(ICPAccuracy, ExactCopiesAreRecoveredExactly)
{
	const std::vector<Eigen::Vector3d> surface = surfaceSample(2000, 11);
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		const Eigen::Matrix4d truth = modelTransform(model);
		// The moving cloud is truth applied to the fixed one, so the ICP has to find the inverse
		// of truth.
		const Outcome o = run(model, {makeClass(surface)}, {makeClass(transformed(truth, surface))});
		ASSERT_TRUE(o.ran);
		EXPECT_TRUE(o.report.converged);
		// The norm runs over all 16 entries, so unlike residual it also catches errors in scale
		// and shear.
		EXPECT_LT((o.matrices[0] - truth.inverse()).norm(), 1e-6) << o.matrices[0];
	}
}

// The moving side is a transformed copy of the fixed sample; each side then gets its own noise.
TEST(ICPAccuracy, NoiseOnBothSides)
{
	// Noise is added after the transform, with seeds 1 and 2, so the two sides do not share it and
	// no model can match the points exactly. The fixed cloud is the same for each model.
	const std::vector<Eigen::Vector3d> surface = surfaceSample(2000, 12);
	std::vector<Eigen::Vector3d> fixedPoints = surface;
	addNoise(fixedPoints, 0.3, 1);
	for (DeformationModel model : allModels)
	{
		SCOPED_TRACE(modelName(model));
		const Eigen::Matrix4d truth = modelTransform(model);
		std::vector<Eigen::Vector3d> movingPoints = transformed(truth, surface);
		addNoise(movingPoints, 0.3, 2);
		const Outcome o = run(model, {makeClass(fixedPoints)}, {makeClass(movingPoints)});
		ASSERT_TRUE(o.ran);
		const PoseError e = residual(o.matrices[0], truth);
		EXPECT_LT(e.degrees, 0.2);
		EXPECT_LT(e.millimetres, 0.2);
	}
}

TEST(ICPAccuracy, PartialOverlapWithClutter)
{
	const std::vector<Eigen::Vector3d> surface = surfaceSample(2000, 14);
	std::vector<Eigen::Vector3d> fixedPoints = surface;
	addNoise(fixedPoints, 0.3, 3);
	// The moving copy keeps the 60 % of the surface with the smallest x, plus 10 % clutter 5 to
	// 20 mm outside the surface.
	std::vector<Eigen::Vector3d> sample = surface;
	// Sorting by x makes the cut below one contiguous piece of the surface, not a random thinning:
	// 1200 of 2000 points remain, and the fixed points beyond them have no true partner.
	std::sort(sample.begin(), sample.end(), [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) { return a.x() < b.x(); });
	sample.resize(1200);
	Random::Generator generator(16);
	// Taken before the loop because push_back grows sample. It keeps the clutter at 120 points,
	// 1320 in total, and the draws among the original surface points.
	const std::size_t kept = sample.size();
	for (std::size_t i = 0; i < kept / 10; ++i)
	{
		// p refers into sample and may dangle once push_back reallocates, so it must not be used
		// after that call. The clutter point is pushed outwards along the ray from the origin
		// through p.
		const Eigen::Vector3d& p = sample[generator.uniformInt(std::uint64_t(kept))];
		sample.push_back(p + generator.uniformDouble(5.0, 20.0) * p.normalized());
	}
	addNoise(sample, 0.3, 4);
	const Eigen::Matrix4d truth = modelTransform(DeformationModel::Rigid);
	const std::vector<PointsWithMetadata> fixed{makeClass(fixedPoints)};
	const std::vector<PointsWithMetadata> moving{makeClass(transformed(truth, sample))};

	const Outcome symmetric = run(DeformationModel::Rigid, fixed, moving, CorrespondenceDirection::Symmetric);
	ASSERT_TRUE(symmetric.ran);
	EXPECT_TRUE(symmetric.report.converged);
	EXPECT_LE(symmetric.report.passes, 100);
	const PoseError s = residual(symmetric.matrices[0], truth);
	EXPECT_LT(s.degrees, 0.5);
	EXPECT_LT(s.millimetres, 0.5);

	// The one-directional run is there for comparison: it only has to run, and its errors are
	// recorded and printed without a limit.
	const Outcome onto = run(DeformationModel::Rigid, fixed, moving, CorrespondenceDirection::ProjectOntoFixed);
	ASSERT_TRUE(onto.ran);
	const PoseError f = residual(onto.matrices[0], truth);
	RecordProperty("symmetric_degrees", std::to_string(s.degrees));
	RecordProperty("symmetric_mm", std::to_string(s.millimetres));
	RecordProperty("onto_fixed_degrees", std::to_string(f.degrees));
	RecordProperty("onto_fixed_mm", std::to_string(f.millimetres));
	std::cout << "partial overlap, rotation/translation error: Symmetric " << s.degrees << " deg " << s.millimetres << " mm in "
			  << symmetric.report.passes << " passes; ProjectOntoFixed " << f.degrees << " deg " << f.millimetres << " mm in " << onto.report.passes
			  << " passes\n";
}

TEST(ICPAccuracy, TwoObjectsUnderDifferentMotions)
{
	std::vector<Eigen::Vector3d> a = surfaceSample(2000, 17);
	std::vector<Eigen::Vector3d> b = surfaceSample(2000, 18);
	// The cyclic swap of axes is a proper rotation, not a mirror image, and the shift moves the
	// object along x: (1, 2, 3) becomes (93, 1, 2).
	for (Eigen::Vector3d& p : b)
		p = Eigen::Vector3d(p.z(), p.x(), p.y()) + Eigen::Vector3d(90, 0, 0);
	const Eigen::Matrix4d motionA = modelTransform(DeformationModel::Rigid);
	const Eigen::Matrix4d motionB = affine(Eigen::AngleAxisd(-0.2, Eigen::Vector3d(0, 1, 2).normalized()).toRotationMatrix(), Eigen::Vector3d(-2, 4, 1));
	std::vector<Eigen::Vector3d> fixedA = a, fixedB = b;
	addNoise(fixedA, 0.3, 5);
	addNoise(fixedB, 0.3, 6);
	std::vector<Eigen::Vector3d> movingA = transformed(motionA, a);
	std::vector<Eigen::Vector3d> movingB = transformed(motionB, b);
	addNoise(movingA, 0.3, 7);
	addNoise(movingB, 0.3, 8);
	const std::vector<PointsWithMetadata> fixed{makeClass(fixedA, "a"), makeClass(fixedB, "b")};
	const std::vector<PointsWithMetadata> moving{makeClass(movingA, "a"), makeClass(movingB, "b")};

	// Interdependence 0.0 takes the per-object variant, so each class has to recover its own
	// motion. truths below follows the class order, a then b.
	const Outcome separate = run(DeformationModel::Rigid, fixed, moving, CorrespondenceDirection::Symmetric, 0.0);
	ASSERT_TRUE(separate.ran);
	const Eigen::Matrix4d truths[] = {motionA, motionB};
	for (std::size_t k = 0; k < 2; ++k)
	{
		const PoseError e = residual(separate.matrices[k], truths[k]);
		EXPECT_LT(e.degrees, 0.2) << k;
		EXPECT_LT(e.millimetres, 0.2) << k;
	}
	// With 1.0 both classes move by one common matrix. No single rigid motion undoes both truths,
	// so the test checks only that the two matrices agree; the tolerance leaves room for rounding
	// in the two separate fits.
	const Outcome shared = run(DeformationModel::Rigid, fixed, moving, CorrespondenceDirection::Symmetric, 1.0);
	ASSERT_TRUE(shared.ran);
	EXPECT_LT((shared.matrices[0] - shared.matrices[1]).norm(), 1e-9);
}

}
}
