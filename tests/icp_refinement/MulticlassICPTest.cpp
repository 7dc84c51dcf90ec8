// The multi-class ICP engine: pairing within classes, crowding weights, the iteration limit, the
// two-pass convergence rule, exact copies, cancellation and refused input.
#include "icp_refinement/MulticlassICP.h"

#include "tests/icp_refinement/ICPTestData.h"

#include "tests/support/RecordingProgress.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace Talvenor::ICPTest {
namespace {

using namespace ASCRegistrationMethods;
using ICPUtils::AffineLinearFit;
using ICPUtils::CorrespondenceDirection;
using RigidEngine = AbstractMulticlassICP<AffineLinearFit<DeformationModel::Rigid>>;

// The tests build small point classes, run the engine over them and compare the resulting points,
// the run report and the log with expected values. The pairing test drives the engine by hand,
// building its searches first and then pairing; the others go through one configuring call that
// rewrites the moving points in place. For that reason each run gets its own copy of the start
// points, and the untouched start serves as the reference afterwards. Most inputs are surface
// samples moved by the inverse of a known transform, so that a correct fit brings them back onto
// the fixed side.
std::vector<PointsWithMetadata> classes(std::vector<std::vector<Eigen::Vector3d>> lists)
{
	std::vector<PointsWithMetadata> out;
	// The key depends on the index alone, so class k of a fixed list and class k of a moving list
	// built here carry the same key.
	for (std::size_t k = 0; k < lists.size(); ++k)
		out.push_back(makeClass(std::move(lists[k]), "key" + std::to_string(k)));
	return out;
}

// Takes the class count from the fixed list and gives each class the weight 1, so it suits only
// well-formed input; the refusal test calls configureAndRunICP itself to pass a wrong count or bad
// weights.
template <DeformationModel M, bool perObject>
bool runICP(const std::vector<PointsWithMetadata>& fixed, std::vector<PointsWithMetadata>& moving, int maxIterations,
			CorrespondenceDirection direction = CorrespondenceDirection::Symmetric, double interdependence = 1.0, ICPRunReport* report = nullptr,
			Progress* progress = nullptr)
{
	const int n = static_cast<int>(fixed.size());
	return configureAndRunICP<M, perObject>(fixed, moving, n, maxIterations, direction, std::vector<double>(fixed.size(), 1.0), interdependence,
											progress, report);
}

TEST(MulticlassICP, PairsOnlyWithinAClassAndWeighsCrowdedTargets)
{
	// Class 0's moving points all lie nearest to one fixed point of class 0; class 1's fixed
	// points lie closer to them but are never paired with them.
	const auto fixed = classes({{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}, {10, 10, 10}}, {{0.1, 0, 0}, {0.2, 0, 0}}});
	auto moving = classes({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{50, 0, 0}}});
	AffineLinearFit<DeformationModel::Rigid> fit{{1.0, 1.0}, true};
	RigidEngine engine(fixed, moving, fit);
	engine.p_correspondenceDirection = CorrespondenceDirection::Symmetric;
	// The searches are built once, before any pairing; the assertion ends the test here, since the
	// checks below mean nothing without them.
	ASSERT_TRUE(engine.buildSearches());
	// With both matrices the identity, the distances are those of the raw coordinates and the
	// paired points can be compared exactly.
	engine.pair(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());

	// 3 moving and 5 fixed points: 8 pairs, the 3 moving queries first.
	ASSERT_EQ(engine.pairedMoving()[0].points.size(), 8u);
	// Each moving point lies at distance 1 from the origin and at least 9 from the other fixed
	// points. Three pairs share that one target, and the expected weight is 3 to the power -1.5,
	// which is 0.19245.
	for (std::size_t j = 0; j < 3; ++j)
	{
		EXPECT_EQ(engine.pairedMoving()[0].points[j], moving[0].points[j]);
		EXPECT_EQ(engine.pairedFixed()[0].points[j], Eigen::Vector3d::Zero());
		EXPECT_NEAR(engine.pairWeights()[0][j], 0.19245, 1e-5);
	}
	// The fixed queries follow in the order of the fixed points, so pair 3 + j belongs to fixed
	// point j.
	for (std::size_t j = 3; j < 8; ++j)
		EXPECT_EQ(engine.pairedFixed()[0].points[j], fixed[0].points[j - 3]);
	// The fixed queries of direction 1 count on their own: the origin, (10, 0, 0) and
	// (10, 10, 10) share the moving point (1, 0, 0), which wins the ties by its lower index.
	const std::vector<Eigen::Vector3d> partners{{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
	// Three fixed queries share (1, 0, 0) and get 0.19245 each; (0, 10, 0) and (0, 0, 10) each
	// have a partner to themselves and keep the full weight 1.
	const std::vector<double> weights{0.19245, 0.19245, 1.0, 1.0, 0.19245};
	for (std::size_t j = 0; j < 5; ++j)
	{
		EXPECT_EQ(engine.pairedMoving()[0].points[3 + j], partners[j]);
		EXPECT_NEAR(engine.pairWeights()[0][3 + j], weights[j], 1e-5);
	}

	// One moving and two fixed queries give three pairs, all with the only moving point of the
	// class.
	ASSERT_EQ(engine.pairedMoving()[1].points.size(), 3u);
	for (const Eigen::Vector3d& p : engine.pairedMoving()[1].points)
		EXPECT_EQ(p, Eigen::Vector3d(50, 0, 0));
	// From (50, 0, 0) the point at 0.2 is 49.8 away and the one at 0.1 is 49.9 away, so the former
	// wins.
	EXPECT_EQ(engine.pairedFixed()[1].points[0], Eigen::Vector3d(0.2, 0, 0));

	// The flag is read when pairing, so the pairs have to be made again before the weights become
	// exactly 1.
	engine.crowdingWeights = false;
	engine.pair(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(engine.pairWeights()[0], std::vector<double>(8, 1.0));
}

TEST(MulticlassICP, IterationLimit)
{
	const std::vector<Eigen::Vector3d> surface = surfaceSample(300, 1);
	const auto fixed = classes({surface});
	const Eigen::Matrix4d truth = modelTransform(DeformationModel::Rigid);
	const auto start = classes({transformed(truth.inverse(), surface)});
	Log::CaptureSink log;
	// A limit of zero or below is not an error: the run succeeds without a pass and the points
	// stay equal to the bit.
	for (int limit : {0, -5})
	{
		auto moving = start;
		ICPRunReport report;
		// The inner parentheses keep the comma between the template arguments from splitting the
		// macro's argument.
		EXPECT_TRUE((runICP<DeformationModel::Rigid, false>(fixed, moving, limit, CorrespondenceDirection::Symmetric, 1.0, &report)));
		EXPECT_EQ(report.passes, 0);
		EXPECT_EQ(moving[0].points, start[0].points);
	}
	auto moving = start;
	ICPRunReport report;
	EXPECT_TRUE((runICP<DeformationModel::Rigid, false>(fixed, moving, 1, CorrespondenceDirection::Symmetric, 1.0, &report)));
	EXPECT_EQ(report.passes, 1);
	// A single pass has no earlier fit to be compared with, so it moves the points but cannot
	// count as converged.
	EXPECT_FALSE(report.converged);
	EXPECT_NE(moving[0].points, start[0].points);
	EXPECT_EQ(log.count(), 0);
}

TEST(MulticlassICP, ConvergenceAppliesThePreviousPassesMatrix)
{
	// Noise on the fixed side keeps the last passes' pairs changing, so that the converging
	// pass's fit differs from the one before it.
	std::vector<Eigen::Vector3d> surface = surfaceSample(500, 2);
	// The moving points are taken from the surface before the noise is added below; swapping the
	// two steps would put the same noise on both sides and make the fit exact.
	const auto start = classes({transformed(modelTransform(DeformationModel::Rigid).inverse(), surface)});
	Random::Generator generator(2);
	for (Eigen::Vector3d& p : surface)
		p += Eigen::Vector3d(generator.normal(0, 0.3), generator.normal(0, 0.3), generator.normal(0, 0.3));
	const auto fixed = classes({surface});
	Log::CaptureSink log;
	auto converged = start;
	ICPRunReport report;
	TestSupport::RecordingProgress progress;
	ASSERT_TRUE((runICP<DeformationModel::Rigid, false>(fixed, converged, 500, CorrespondenceDirection::Symmetric, 1.0, &report, &progress)));
	ASSERT_TRUE(report.converged);
	ASSERT_GT(report.passes, 2);
	// Its bar counts the passes allowed, and ends full when the run settles sooner.
	ASSERT_EQ(progress.endedAs("ICP").size(), 1u);
	EXPECT_EQ(progress.endedAs("ICP")[0].steps, 500);
	EXPECT_EQ(progress.endedShort(), std::vector<std::string>{});
	std::ostringstream message;
	// The text is built with default stream formatting, so the check also depends on the engine
	// printing the last change with the same precision.
	message << "ICP converged after " << report.passes << " iterations." << report.lastChange;
	EXPECT_TRUE(log.contains(2, "", message.str())) << message.str();

	// The converging pass's fit differs from the one before it, yet stopping one pass earlier by
	// the limit applies exactly what convergence applied.
	EXPECT_GT(report.lastChange, 0.0);
	// If the run converged in pass 12, for example, this one stops at the limit of 11, and both
	// must have applied the matrix of pass 11. The comparison is exact, without a tolerance.
	auto limited = start;
	ASSERT_TRUE((runICP<DeformationModel::Rigid, false>(fixed, limited, report.passes - 1)));
	EXPECT_EQ(limited[0].points, converged[0].points);
}

TEST(MulticlassICP, PerObjectOneMovingClassKeepsAllIterating)
{
	const std::vector<Eigen::Vector3d> a = surfaceSample(300, 3);
	std::vector<Eigen::Vector3d> b = surfaceSample(300, 4);
	for (Eigen::Vector3d& p : b)
		p += Eigen::Vector3d(100, 0, 0);
	const Eigen::Matrix4d motion = modelTransform(DeformationModel::Rigid);
	const auto fixed = classes({a, b});
	// The first class starts in place and only the second has a way to go.
	auto moving = classes({a, transformed(motion.inverse(), b)});
	ICPRunReport both;
	ASSERT_TRUE((runICP<DeformationModel::Rigid, true>(fixed, moving, 500, CorrespondenceDirection::Symmetric, 0.0, &both)));

	// Alone, the class already in place converges in the earliest pass; beside a moving class it
	// iterates as long as that one does, and stays in place.
	const auto fixedA = classes({a});
	auto movingA = classes({a});
	ICPRunReport alone;
	ASSERT_TRUE((runICP<DeformationModel::Rigid, true>(fixedA, movingA, 500, CorrespondenceDirection::Symmetric, 0.0, &alone)));
	// Two passes are the least a converging run needs: one to fit and one to find that the fit no
	// longer changes.
	EXPECT_EQ(alone.passes, 2);
	EXPECT_TRUE(both.converged);
	EXPECT_GT(both.passes, 4);
	for (std::size_t j = 0; j < a.size(); ++j)
		EXPECT_LT((moving[0].points[j] - a[j]).norm(), 1e-9);
}

TEST(MulticlassICP, ExactCopyConvergesToTheIdentity)
{
	const std::vector<Eigen::Vector3d> surface = surfaceSample(400, 5);
	const auto fixed = classes({surface, transformed(modelTransform(DeformationModel::Rigid), surface)});
	// An ASSERT inside the lambda leaves only the lambda, so after a failure the remaining models
	// still run.
	const auto check = [&](const std::vector<PointsWithMetadata>& moving, const ICPRunReport& report) {
		EXPECT_TRUE(report.converged);
		EXPECT_EQ(report.passes, 2);
		for (std::size_t k = 0; k < 2; ++k)
			for (std::size_t j = 0; j < surface.size(); ++j)
			{
				// A NaN would fail the distance check too; testing for it first shows the cause in
				// the message.
				ASSERT_TRUE(moving[k].points[j].allFinite());
				ASSERT_LT((moving[k].points[j] - fixed[k].points[j]).norm(), 1e-9);
			}
	};
	for (CorrespondenceDirection direction :
		 {CorrespondenceDirection::ProjectOntoFixed, CorrespondenceDirection::ProjectOntoMoving, CorrespondenceDirection::Symmetric})
	{
		SCOPED_TRACE(static_cast<int>(direction));
		ICPRunReport report;
		// Each run writes into the moving points, so they are reset to the exact copy before every
		// model.
		auto moving = fixed;
		ASSERT_TRUE((runICP<DeformationModel::Translation, false>(fixed, moving, 500, direction, 1.0, &report)));
		check(moving, report);
		moving = fixed;
		ASSERT_TRUE((runICP<DeformationModel::Rigid, false>(fixed, moving, 500, direction, 1.0, &report)));
		check(moving, report);
		moving = fixed;
		ASSERT_TRUE((runICP<DeformationModel::RigidScaling, true>(fixed, moving, 500, direction, 0.5, &report)));
		check(moving, report);
		moving = fixed;
		ASSERT_TRUE((runICP<DeformationModel::VolumePreserving, false>(fixed, moving, 500, direction, 1.0, &report)));
		check(moving, report);
		moving = fixed;
		ASSERT_TRUE((runICP<DeformationModel::FullAffine, true>(fixed, moving, 500, direction, 0.0, &report)));
		check(moving, report);
	}
}

// A progress whose user has already pressed cancel.
TEST(MulticlassICP, CancellationBetweenPassesLeavesTheMovingPoints)
{
	const std::vector<Eigen::Vector3d> surface = surfaceSample(200, 6);
	const auto fixed = classes({surface});
	const auto start = classes({transformed(modelTransform(DeformationModel::Rigid).inverse(), surface)});
	Progress progress;
	progress.cancel();
	auto moving = start;
	ICPRunReport report;
	EXPECT_FALSE((runICP<DeformationModel::Rigid, false>(fixed, moving, 500, CorrespondenceDirection::Symmetric, 1.0, &report, &progress)));
	// A cancelled run returns false, unlike one stopped by its limit, and the report names the
	// reason.
	EXPECT_TRUE(report.canceled);
	EXPECT_EQ(moving[0].points, start[0].points);
}

TEST(MulticlassICP, RefusedInputLeavesTheMovingPoints)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const auto fixed = classes({surfaceSample(50, 7), surfaceSample(50, 8)});
	const auto start = classes({surfaceSample(50, 9), surfaceSample(50, 10)});
	// Each row after the first breaks one thing in otherwise usable input, so a refusal can be
	// traced to the named cause.
	const struct
	{
		const char* name;
		std::vector<PointsWithMetadata> fixed;
		std::vector<PointsWithMetadata> moving;
		int classCount;
		std::vector<double> weights;
		// Kept as an int so that the table can hold 7 and -1, which are cast to the enumeration
		// only at the call.
		int direction;
		double interdependence;
	} cases[] = {
		{"no classes", {}, {}, 0, {}, 2, 0.5},
		{"class lists of different lengths", fixed, classes({surfaceSample(5, 1)}), 2, {1, 1}, 2, 0.5},
		{"an empty class", fixed, classes({surfaceSample(5, 1), {}}), 2, {1, 1}, 2, 0.5},
		{"class count", fixed, start, 3, {1, 1}, 2, 0.5},
		{"too few weights", fixed, start, 2, {1}, 2, 0.5},
		{"a NaN weight", fixed, start, 2, {1, nan}, 2, 0.5},
		{"direction 7", fixed, start, 2, {1, 1}, 7, 0.5},
		{"direction -1", fixed, start, 2, {1, 1}, -1, 0.5},
		{"NaN interdependence", fixed, start, 2, {1, 1}, 2, nan},
		{"interdependence above 1", fixed, start, 2, {1, 1}, 2, 1.5},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		Log::CaptureSink log;
		// The run gets a copy, so that the row's own points remain for the comparison.
		auto moving = c.moving;
		EXPECT_FALSE((configureAndRunICP<DeformationModel::Rigid, true>(c.fixed, moving, c.classCount, 10, static_cast<CorrespondenceDirection>(c.direction),
																		 c.weights, c.interdependence)));
		for (std::size_t k = 0; k < moving.size(); ++k)
			EXPECT_EQ(moving[k].points, c.moving[k].points);
		// One refusal logs one entry, even where both classes are affected.
		EXPECT_EQ(log.count(4), 1);
	}
}

}
}
