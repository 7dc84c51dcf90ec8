/*
 * Tests the algorithm that copies a list of structure collections into one new ASCSet. A fixture
 * holds two collections and a helper that builds the algorithm through the createCompatible
 * factory; the tests then go through compute, status and takeOutput. They pin the order and
 * independence of the copies, the hand-over of the result, and what a run yields when an input has
 * died, nothing can be copied or the run is cancelled.
 */
#include "collections/CombineASCSetAlgorithm.h"

#include "CollectionTestSupport.h"
#include "collections/ASCSet.h"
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

const std::string combineCategory = "AnatomyPlugin.CombineASCSetAlgorithm";

class CombineTest : public ::testing::Test
{
protected:
	// The collections differ in size, one structure against two, and no identifier repeats, so a
	// copy can be traced back to its source.
	CombineTest()
	{
		first.addAnatomicalStructure(structure("A", translation(1, 0, 0)));
		second.addAnatomicalStructure(structure("B", translation(0, 2, 0)));
		second.addAnatomicalStructure(structure("C", translation(0, 0, 3)));
	}

	// Ownership passes from the factory's out-parameter to the returned pointer. If the factory
	// refuses the data, the failure is recorded and the caller gets an empty pointer.
	std::unique_ptr<Algorithm> create(const DataList& data)
	{
		Algorithm* created = nullptr;
		EXPECT_TRUE(CombineASCSetAlgorithm::createCompatible(data, &created));
		return std::unique_ptr<Algorithm>(created);
	}

	GenericASC first;
	GenericASC second;
};

TEST_F(CombineTest, AcceptsOnlyNonEmptyListsOfCollections)
{
	auto image = imageSet();
	ASCSet set(false);
	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const std::vector<Case> cases = {
		{"empty", {}, false},
		{"one collection", {&first}, true},
		{"two collections", {&first, &second}, true},
		{"collections and an image set", {&first, &second, image.get()}, false},
		{"a set", {&set}, false},
	};
	for (const Case& c : cases)
	{
		// A null out-parameter asks for the verdict alone; the second call must agree with it and
		// create an object exactly when the verdict is true.
		EXPECT_EQ(CombineASCSetAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.name;
		Algorithm* created = nullptr;
		EXPECT_EQ(CombineASCSetAlgorithm::createCompatible(c.data, &created), c.compatible) << c.name;
		EXPECT_EQ(created != nullptr, c.compatible) << c.name;
		delete created;
	}
}

TEST_F(CombineTest, OutputSetHoldsCopiesInListOrder)
{
	// The list reverses the fixture's order, so second must come out at position 0.
	auto algorithm = create({&second, &first});
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);

	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1);
	auto set = output.extractFirst<ASCSet>();
	ASSERT_NE(set, nullptr);
	EXPECT_FALSE(set->is2D());
	ASSERT_EQ(set->size(), 2);
	const std::vector<const GenericASC*> sources = {&second, &first};
	for (int i = 0; i < 2; ++i)
	{
		const AnatomicalStructureCollection* copy = set->get(i);
		const GenericASC* source = sources[static_cast<std::size_t>(i)];
		EXPECT_NE(copy, source);
		EXPECT_EQ(copy->parentSet(), set.get());
		// Stops the test on a mismatch, before the inner loop could index the source beyond its
		// count.
		ASSERT_EQ(copy->numAnatomicalStructures(), source->numAnatomicalStructures());
		for (int j = 0; j < copy->numAnatomicalStructures(); ++j)
		{
			EXPECT_EQ(copy->anatomicalStructure(j)->identifier(), source->anatomicalStructure(j)->identifier());
			EXPECT_NE(copy->anatomicalStructure(j), source->anatomicalStructure(j));
		}
	}
	EXPECT_EQ(first.parentSet(), nullptr);
	EXPECT_EQ(second.numAnatomicalStructures(), 2);

	// The set was handed over: nothing is left to take.
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

TEST_F(CombineTest, SecondComputeReplacesTheSetThatWasNotTaken)
{
	auto algorithm = create({&first, &second});
	algorithm->compute();
	// The first result is still held here. One output shows that it was replaced, and a size of 2
	// that the copies did not pile up to four.
	algorithm->compute();
	OwningDataList output = algorithm->takeOutput();
	ASSERT_EQ(output.size(), 1);
	auto set = output.extractFirst<ASCSet>();
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(set->size(), 2);
}

TEST_F(CombineTest, TakeOutputBeforeComputeIsEmpty)
{
	auto algorithm = create({&first});
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

TEST_F(CombineTest, DeletedInputIsLeftOut)
{
	auto doomed = std::make_unique<GenericASC>();
	doomed->addAnatomicalStructure(structure("D"));
	auto algorithm = create({&first, doomed.get(), &second});
	// The input dies after the algorithm was created with it but before the run, which must skip
	// it and keep the order of the others.
	doomed.reset();
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	auto set = algorithm->takeOutput().extractFirst<ASCSet>();
	ASSERT_NE(set, nullptr);
	ASSERT_EQ(set->size(), 2);
	EXPECT_EQ(set->get(0)->anatomicalStructure(0)->identifier(), "A");
	EXPECT_EQ(set->get(1)->anatomicalStructure(0)->identifier(), "B");
}

TEST_F(CombineTest, RunThatCopiesNothingFails)
{
	auto doomed = std::make_unique<GenericASC>();
	auto algorithm = create({doomed.get()});
	doomed.reset();
	Log::CaptureSink sink;
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(4, combineCategory, "No collection to combine"));
	EXPECT_TRUE(algorithm->takeOutput().empty());

	// Built directly, because createCompatible refuses an empty list.
	CombineASCSetAlgorithm none(std::vector<AnatomicalStructureCollection*>{});
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
	EXPECT_TRUE(none.takeOutput().empty());
}

TEST_F(CombineTest, CancelledRunFailsAndHandsOutNothing)
{
	auto algorithm = create({&first, &second});
	// A successful run leaves an untaken set behind, so the empty output at the end also shows
	// that a cancelled run does not hand out the earlier result.
	algorithm->compute();
	Progress progress;
	progress.cancel();
	algorithm->setProgress(&progress);
	Log::CaptureSink sink;
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Canceled);
	EXPECT_TRUE(sink.contains(4, combineCategory, "Combining the collections was cancelled"));
	EXPECT_TRUE(algorithm->takeOutput().empty());
}

}
