// The mean-shape update through an injected registration: the step size, the batches and the
// pruning of loaded inputs.
#include "ShapeModelTestSupport.h"

#include "shape_model/GenerateLinearShapeModel.h"
#include "tests/support/RecordingProgress.h"

#include "host/core/Log.h"

#include <cmath>
#include <limits>
#include <set>

using namespace Talvenor;
using namespace ShapeModelTest;

namespace {

// The mesh must be stored under the name "mesh", and its positions are read in world coordinates.
std::vector<Eigen::Vector3d> verticesOf(const AnatomicalStructureCollection& c, int structure)
{
	return worldVertices(*c.anatomicalStructure(structure)->meshes()["mesh"].value());
}

}

class MeanShapeUpdateTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		TestSupport::registerPersistence();
		mean = makeCollection(specs({"A", "B"}), "mean");
		// Taken from the mean shape built here. A test that assigns another mean shape can no
		// longer use expectMeanMovedBy, which compares with these positions.
		before = {verticesOf(*mean, 0), verticesOf(*mean, 1)};
	}

	std::unique_ptr<GenerateLinearShapeModel> updater(int batchSize, int batches, double step)
	{
		auto g = std::make_unique<GenerateLinearShapeModel>(mean.get());
		g->inputDirectory.setValue(folder.path().string());
		g->meanUpdateBatchSize.setValue(batchSize);
		g->meanUpdateNumBatches.setValue(batches);
		g->meanUpdateStepSize.setValue(step);
		g->setRegistration(registration.seam());
		return g;
	}

	// Checks structures A and B against the positions from SetUp, not those after the previous
	// update, so the moves of several updates add up. It needs one displacement for each vertex.
	void expectMeanMovedBy(const std::vector<Eigen::Vector3d>& d, double tolerance)
	{
		for (int s = 0; s < 2; ++s)
		{
			const auto now = verticesOf(*mean, s);
			for (std::size_t k = 0; k < now.size(); ++k)
				EXPECT_LT((now[k] - (before[static_cast<std::size_t>(s)][k] + d[k])).norm(), tolerance) << "structure " << s << " vertex " << k;
		}
	}

	Filesystem::TemporaryDirectory folder;
	std::unique_ptr<GenericASC> mean;
	std::vector<std::vector<Eigen::Vector3d>> before;
	InjectedRegistration registration;
	Log::CaptureSink log;
};

namespace {

// One displacement for each vertex of the mesh. They differ from each other, so neither a single
// translation nor swapped vertices could pass for them.
const std::vector<Eigen::Vector3d> knownDisplacements = {{1, 0, 0}, {0, 2, 0}, {0, 0, -1}, {0.5, 0.5, 0.5}};

}

TEST_F(MeanShapeUpdateTest, StepZeroKeepsAndStepOneLandsOnTheBatchAverage)
{
	auto names = writeInputs(folder.path(), 1, {"A", "B"});
	registration.set(names[0], {{"A", {{"mesh", knownDisplacements}}}, {"B", {{"mesh", knownDisplacements}}}});

	auto still = updater(1, 3, 0.0);
	EXPECT_EQ(still->computeMeanShape(), 0);
	EXPECT_EQ(registration.calls.size(), 3u) << "every batch is registered";
	EXPECT_EQ(registration.types, (std::vector<int>{6, 6, 6}));
	expectMeanMovedBy(std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Zero()), 1e-12);

	// The updates with step 0 left the mean shape in place, so the positions from SetUp still
	// serve as the start. The average over one input is that input's own registration, and the
	// full step moves vertex 0 by exactly (1, 0, 0).
	auto full = updater(1, 1, 1.0);
	EXPECT_EQ(full->computeMeanShape(), 0);
	expectMeanMovedBy(knownDisplacements, 1e-9);
	EXPECT_TRUE(log.contains(2, "", "Computing registration for batch 1 of 1"));

	// The generation clones the refined mean shape into its output.
	auto copy = full->getMeanShape();
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(verticesOf(*copy, 0), verticesOf(*mean, 0));
}

TEST_F(MeanShapeUpdateTest, RefusedParametersLeaveTheMeanShapeAlone)
{
	auto names = writeInputs(folder.path(), 3, {"A", "B"});
	for (const auto& name : names)
		registration.set(name, {{"A", {{"mesh", knownDisplacements}}}});
	struct Case
	{
		int batchSize;
		double step;
		std::string message;
	};
	// NaN compares false with both bounds, so a test for values below 0 or above 1 would let it
	// through. That is why it has a row of its own.
	const Case cases[] = {
		{1, 1.5, "Mean update step size must be in [0,1]"},
		{1, -0.1, "Mean update step size must be in [0,1]"},
		{1, std::numeric_limits<double>::quiet_NaN(), "Mean update step size must be in [0,1]"},
		{1, std::numeric_limits<double>::infinity(), "Mean update step size must be in [0,1]"},
		{-1, 0.5, "Mean update batch size must not be negative"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.message + " " + std::to_string(c.step));
		log.clear();
		auto g = updater(c.batchSize, 2, c.step);
		EXPECT_EQ(g->computeMeanShape(), 1);
		EXPECT_TRUE(log.contains(4, "", c.message));
		EXPECT_TRUE(registration.calls.empty());
		// With this tolerance only an exact match passes: a refused update must not touch the
		// vertices, not even by rounding.
		expectMeanMovedBy(std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Zero()), 1e-300);

		// Through the generation: the run stops with the update's result.
		g->updateMeanShape.setValue(true);
		g->numPCAValues.setValue(1);
		log.clear();
		g->compute();
		EXPECT_EQ(g->status(), 1);
		EXPECT_TRUE(log.contains(2, "", "Computing mean shape from input directory"));
		EXPECT_TRUE(log.contains(4, "", "Could not compute mean shape"));
	}
}

TEST_F(MeanShapeUpdateTest, BatchesOfARunDifferAndRunsRepeat)
{
	// No displacements are set, so each registration fails and each batch averages nothing, which
	// leaves the mean shape where it is. The recorded calls still show which inputs were drawn.
	writeInputs(folder.path(), 6, {"A", "B"});
	auto g = updater(2, 4, 0.5);
	EXPECT_EQ(g->computeMeanShape(), 0);
	const std::vector<std::string> first = registration.calls;
	// Four batches of two inputs make eight calls. The even count also keeps the access to b + 1
	// below within the list.
	ASSERT_EQ(first.size(), 8u);
	EXPECT_TRUE(log.contains(4, "", "Registration failed"));
	EXPECT_TRUE(log.contains(3, "AnatomyPlugin.ASCDeformation", "Attempted to average zero deformations, returning identity"));
	expectMeanMovedBy(std::vector<Eigen::Vector3d>(4, Eigen::Vector3d::Zero()), 1e-12);

	std::set<std::vector<std::string>> batches;
	for (std::size_t b = 0; b < first.size(); b += 2)
		batches.insert({first[b], first[b + 1]});
	EXPECT_GT(batches.size(), 1u) << "the batches of one run are drawn anew";

	registration.calls.clear();
	// The same object is run again, so the draws must start over with each run instead of
	// continuing where the last one ended.
	EXPECT_EQ(g->computeMeanShape(), 0);
	EXPECT_EQ(registration.calls, first) << "every run draws the same batches";

	registration.calls.clear();
	auto none = updater(2, 0, 0.5);
	EXPECT_EQ(none->computeMeanShape(), 0);
	EXPECT_TRUE(registration.calls.empty());
}

// The bar of the batches ends full when the last batch is applied.
TEST_F(MeanShapeUpdateTest, ItsBarEndsFullAfterTheLastBatch)
{
	writeInputs(folder.path(), 4, {"A", "B"});
	auto g = updater(2, 3, 0.5);
	TestSupport::RecordingProgress progress;
	g->setProgress(&progress);
	EXPECT_EQ(g->computeMeanShape(), 0);
	const auto ended = progress.endedAs("Computing mean shape");
	ASSERT_EQ(ended.size(), 1u);
	// The bar counts batches, not inputs: three steps, although six inputs are registered. It
	// advances even though the registrations fail here.
	EXPECT_EQ(ended[0].steps, 3);
	EXPECT_EQ(ended[0].currentStep, 3);
}

TEST_F(MeanShapeUpdateTest, BatchesHoldInputsWithTwoClosedStructuresOfInterest)
{
	mean = makeCollection(specs({"A", "B", "C"}), "mean");
	// Two closed structures of interest and C whose first mesh is open.
	std::vector<StructureSpec> good = specs({"A", "B"});
	good.push_back({"C", {}});
	// The open mesh comes first both in order of insertion and by name. The structure is judged by
	// it, and the closed second mesh does not save it.
	good.back().meshes.emplace_back("a_open", triangle());
	good.back().meshes.emplace_back("b_closed", tetrahedron());
	good.push_back({"Z", {}});
	save(*makeCollection(std::move(good), "good"), (folder.path() / "good.tvf").string());
	// One closed structure of interest only.
	save(*makeCollection(specs({"A", "Z"}), "single"), (folder.path() / "single.tvf").string());

	// The batch size of 5 is more than the folder can supply. The batch then comes out smaller,
	// without repeating an input.
	auto g = updater(5, 1, 0.5);
	auto batch = g->getRandomDataBatch();
	ASSERT_EQ(batch.size(), 1u);
	EXPECT_EQ(batch[0]->name(), "good");
	EXPECT_EQ(batch[0]->anatomicalStructureByIdentifier("C"), nullptr) << "a structure with an open first mesh is removed";
	EXPECT_NE(batch[0]->anatomicalStructureByIdentifier("Z"), nullptr) << "structures the mean shape lacks stay";
	EXPECT_TRUE(log.contains(3, "", "Skipping file: " + (folder.path() / "single.tvf").string() + " because it does not contain anatomical structures of interest"));

	// Batch size 0 still takes the first suitable input.
	auto zero = updater(0, 1, 0.5);
	EXPECT_EQ(zero->getRandomDataBatch().size(), 1u);
}
