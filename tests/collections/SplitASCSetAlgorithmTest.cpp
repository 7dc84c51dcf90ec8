/*
 * Checks that splitting a collection set yields one independent copy per collection, in set order,
 * and that a run which cannot finish yields nothing. A fixture supplies a set of two collections,
 * and helpers build collections and wrap the created algorithm in an owning pointer. Each run goes
 * through the same steps: create the algorithm for a data list, call compute(), read the status,
 * then take the output. The round-trip test feeds the copies to the combining algorithm and splits
 * its result again, so poses, identifiers and keypoints must survive both directions.
 */
#include "collections/SplitASCSetAlgorithm.h"

#include "CollectionTestSupport.h"
#include "collections/ASCSet.h"
#include "collections/CombineASCSetAlgorithm.h"
#include "collections/GenericASC.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace CollectionTestSupport;

namespace {

const std::string splitCategory = "AnatomyPlugin.SplitASCSetAlgorithm";

std::unique_ptr<GenericASC> collectionOf(const std::vector<std::pair<std::string, Eigen::Matrix4d>>& structures, const Eigen::Matrix4d& frame)
{
	auto c = std::make_unique<GenericASC>();
	for (const auto& [id, pose] : structures)
	{
		auto s = structure(id, pose);
		// The keypoint is the translation column of the pose, which gives every structure a value
		// that can later be compared exactly.
		s->keypoints()["k"] = pose.topRightCorner<3, 1>();
		c->addAnatomicalStructure(std::move(s));
	}
	c->setMatrix(frame, false);
	return c;
}

// The caller owns the result and must pass a list the algorithm accepts, because the tests
// dereference the pointer without checking it.
std::unique_ptr<Algorithm> create(const DataList& data)
{
	Algorithm* created = nullptr;
	EXPECT_TRUE(SplitASCSetAlgorithm::createCompatible(data, &created));
	return std::unique_ptr<Algorithm>(created);
}

class SplitTest : public ::testing::Test
{
protected:
	// The collections hold one and two structures, so comparing structure counts by index also
	// reveals a swapped order.
	SplitTest()
	{
		set.add(collectionOf({{"A", translation(1, 0, 0)}}, rigid(0.1, 0, 0, 1)));
		set.add(collectionOf({{"B", translation(0, 2, 0)}, {"C", rigid(0.5, 0, 0, 3)}}, translation(4, 4, 4)));
	}

	ASCSet set{false};
};

TEST_F(SplitTest, AcceptsExactlyOneSet)
{
	GenericASC collection;
	ASCSet other(false);
	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const std::vector<Case> cases = {
		{"empty", {}, false},
		{"one set", {&set}, true},
		{"a set and a collection", {&set, &collection}, false},
		{"two sets", {&set, &other}, false},
		{"a collection", {&collection}, false},
	};
	for (const Case& c : cases)
	{
		// A null second argument asks only for the verdict; it must match the verdict of the
		// creating call below.
		EXPECT_EQ(SplitASCSetAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.name;
		Algorithm* created = nullptr;
		EXPECT_EQ(SplitASCSetAlgorithm::createCompatible(c.data, &created), c.compatible) << c.name;
		EXPECT_EQ(created != nullptr, c.compatible) << c.name;
		// Rejected cases leave the pointer null, and deleting null does nothing, so no branch is
		// needed.
		delete created;
	}
}

TEST_F(SplitTest, HandsOverOneCopyPerCollectionInSetOrder)
{
	auto algorithm = create({&set});
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 2);
	for (int i = 0; i < 2; ++i)
	{
		auto* copy = dynamic_cast<GenericASC*>(output[i]);
		ASSERT_NE(copy, nullptr);
		EXPECT_NE(copy, set.get(i));
		EXPECT_EQ(copy->numAnatomicalStructures(), set.get(i)->numAnatomicalStructures());
		EXPECT_EQ(copy->parentSet(), nullptr);
	}
	EXPECT_EQ(set.size(), 2);
	// The first call handed the copies over, so nothing is left for a second one.
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

// Each run replaces the previous result: two runs over two collections leave two copies, not four.
TEST_F(SplitTest, SecondComputeDoesNotDuplicateTheOutput)
{
	auto algorithm = create({&set});
	algorithm->compute();
	algorithm->compute();
	EXPECT_EQ(algorithm->takeOutput().size(), 2);
}

TEST_F(SplitTest, CombineThenSplitGivesTheCollectionsBack)
{
	auto split = create({&set});
	split->compute();
	OwningDataList parts = split->takeOutput();

	Algorithm* created = nullptr;
	ASSERT_TRUE(CombineASCSetAlgorithm::createCompatible(parts.dataList(), &created));
	std::unique_ptr<Algorithm> combine(created);
	combine->compute();
	// Extraction moves the set out of the temporary list, so it outlives this statement and can
	// serve as input to the second split.
	auto combined = combine->takeOutput().extractFirst<ASCSet>();
	ASSERT_NE(combined, nullptr);

	auto again = create({combined.get()});
	again->compute();
	OwningDataList roundTrip = again->takeOutput();
	ASSERT_EQ(roundTrip.size(), set.size());
	for (int i = 0; i < set.size(); ++i)
	{
		const AnatomicalStructureCollection* original = set.get(i);
		auto* copy = dynamic_cast<GenericASC*>(roundTrip[i]);
		ASSERT_NE(copy, nullptr);
		EXPECT_TRUE(near(copy->matrixToWorld(), original->matrixToWorld()));
		ASSERT_EQ(copy->numAnatomicalStructures(), original->numAnatomicalStructures());
		for (int j = 0; j < copy->numAnatomicalStructures(); ++j)
		{
			const AnatomicalStructure* a = original->anatomicalStructure(j);
			const AnatomicalStructure* b = copy->anatomicalStructure(j);
			EXPECT_EQ(b->identifier(), a->identifier());
			EXPECT_TRUE(near(b->matrixToWorld(), a->matrixToWorld()));
			EXPECT_EQ(b->keypoints()["k"].value(), a->keypoints()["k"].value());
		}
		// Moving the copy moves its structures by the same relative poses as the original.
		copy->setMatrix(Eigen::Matrix4d::Identity(), true);
		// The reference is moved on a clone, which leaves the fixture's set as it was. Equal world
		// poses after the same move show that the poses relative to the collection survived too.
		auto original2 = original->cloneImpl();
		auto* reference = dynamic_cast<GenericASC*>(original2.get());
		ASSERT_NE(reference, nullptr);
		reference->setMatrix(Eigen::Matrix4d::Identity(), true);
		for (int j = 0; j < copy->numAnatomicalStructures(); ++j)
			EXPECT_TRUE(near(copy->anatomicalStructure(j)->matrixToWorld(), reference->anatomicalStructure(j)->matrixToWorld(), 1e-12));
	}
}

TEST_F(SplitTest, FailedRunsReportAnErrorAndHandOutNothing)
{
	{
		ASCSet empty(false);
		auto algorithm = create({&empty});
		Log::CaptureSink sink;
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Error);
		EXPECT_TRUE(sink.contains(4, splitCategory, "The collection set holds no collection to split"));
		EXPECT_TRUE(algorithm->takeOutput().empty());
	}
	{
		auto doomed = std::make_unique<ASCSet>(false);
		// The set gets a collection so that this failure cannot be mistaken for the empty-set
		// error above.
		doomed->add(std::make_unique<GenericASC>());
		auto algorithm = create({doomed.get()});
		// The set dies after creation but before the run, so compute() has to notice the loss and
		// report it.
		doomed.reset();
		Log::CaptureSink sink;
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Error);
		EXPECT_TRUE(sink.contains(4, splitCategory, "The collection set to split was deleted"));
		EXPECT_TRUE(algorithm->takeOutput().empty());
	}
	{
		auto algorithm = create({&set});
		// This uncancelled run produces output first; the cancelled run that follows must discard
		// it, not leave the old copies to be taken.
		algorithm->compute();
		Progress progress;
		progress.cancel();
		algorithm->setProgress(&progress);
		Log::CaptureSink sink;
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::Canceled);
		EXPECT_TRUE(sink.contains(4, splitCategory, "Splitting the collection set was cancelled"));
		EXPECT_TRUE(algorithm->takeOutput().empty());
	}
}

}
