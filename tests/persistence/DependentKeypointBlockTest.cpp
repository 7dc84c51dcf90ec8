/*
 * Checks how a store of dependent keypoints is written to a property block and read back.
 * saveDependentKeypoints writes a count and one numbered sub-block per entry, and
 * loadDependentKeypoints walks those numbers up to the count. The tests save a store or craft a
 * block by hand, load it into another store and compare keys, definitions and logged errors.
 * Loading adds to the target store and stops at the first missing block, keeping what it has read
 * by then.
 */
#include "PersistenceTestSupport.h"

#include "collections/DependentKeypoint.h"
#include "persistence/ASCTalvenorFileUtils.h"

using namespace PersistenceTest;
using namespace Talvenor::ASCTalvenorFileUtils;

namespace {

using Type = DependentKeypoint::DataType;

// Keypoints made here differ in their offset alone: keypoint(2) has {2, 0, -2}, keypoint(3) has
// {3, 0, -3}. The offset therefore shows which one ended up under a key.
DependentKeypoint keypoint(double offset)
{
	DependentKeypoint k;
	k.addOrSetPoint("L1", Type::Mesh, "Talvenor.Spine.Vertebra", 4, 0.25);
	k.addOrSetPoint("L1", Type::Mesh, "Talvenor.Spine.Vertebra", 9, 0.5);
	k.addOrSetPoint("", Type::Keypoint, "talvenor.bodyCenter", 0, 0.25);
	k.addOrSetPoint("L2", Type::PointCloud, "cloud", 2, 1.0);
	k.setOffset({offset, 0, -offset});
	return k;
}

// Attributes are left out on purpose, since the block does not carry them.
void expectSame(const DependentKeypoint& a, const DependentKeypoint& b)
{
	EXPECT_EQ(a.map(), b.map());
	EXPECT_EQ(a.offset(), b.offset());
}

TEST(DependentKeypointBlock, RoundTripKeepsKeysAndDefinitionsButNotAttributes)
{
	KeyValueStore<DependentKeypoint> store;
	store["talvenor.spine"].replace(keypoint(1));
	store["b"].replace(keypoint(2));
	// This attribute exists to be lost: the loaded "b" must come back with none.
	store["b"].modify([](Properties& a) { a.setParam("note", 1); });
	store["empty"].replace(DependentKeypoint());
	Properties block;
	saveDependentKeypoints(store, block);

	EXPECT_EQ(block.param<int>("nDepKeypoints"), 3);
	// Blocks are numbered in key order, not in the order of insertion: "b" is 0, "empty" is 1 and
	// "talvenor.spine", stored first, is 2.
	EXPECT_EQ(block.subProperties("depKeypoint0")->param<std::string>("name"), "b");
	EXPECT_EQ(block.subProperties("depKeypoint2")->param<std::string>("name"), "talvenor.spine");

	KeyValueStore<DependentKeypoint> loaded;
	Log::CaptureSink sink;
	ASSERT_TRUE(loadDependentKeypoints(loaded, block));
	EXPECT_EQ(keysOf(loaded), (Strings{"b", "empty", "talvenor.spine"}));
	for (const auto& [key, entry] : store)
		expectSame(entry.value(), loaded[key].value());
	EXPECT_TRUE(loaded["b"].attributes().empty());
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

TEST(DependentKeypointBlock, EmptyStore)
{
	KeyValueStore<DependentKeypoint> store;
	Properties block;
	saveDependentKeypoints(store, block);
	// An empty store still writes its count. A block without one fails to load, so the zero is
	// what makes this a valid empty store.
	EXPECT_EQ(block.param<int>("nDepKeypoints"), 0);
	EXPECT_EQ(block.numSubProperties(), 0u);
	KeyValueStore<DependentKeypoint> loaded;
	EXPECT_TRUE(loadDependentKeypoints(loaded, block));
	EXPECT_EQ(loaded.size(), 0u);
}

TEST(DependentKeypointBlock, MissingPartsFailAndKeepWhatWasRead)
{
	KeyValueStore<DependentKeypoint> store;
	store["a"].replace(keypoint(1));
	store["b"].replace(keypoint(2));
	store["c"].replace(keypoint(3));
	Properties block;
	saveDependentKeypoints(store, block);
	// Removes the block of "c" while the count stays 3, so the loop finds blocks 0 and 1 and fails
	// at 2.
	block.deleteSubProperty(block.subProperties("depKeypoint2", false));

	KeyValueStore<DependentKeypoint> loaded;
	loaded["existing"].replace(keypoint(9));
	Log::CaptureSink sink;
	EXPECT_FALSE(loadDependentKeypoints(loaded, block));
	// The failure takes nothing back: "a" and "b" stay, and so does the entry that was in the
	// store before the call.
	EXPECT_EQ(keysOf(loaded), (Strings{"a", "b", "existing"}));
	EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to load dependent keypoints"));

	sink.clear();
	// Without a count there is nothing to walk, and this fails with the same message as a missing
	// block.
	EXPECT_FALSE(loadDependentKeypoints(loaded, Properties()));
	EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to load dependent keypoints"));
}

// Counts come from the file: a negative one is refused, a huge one ends at the first missing block.
TEST(DependentKeypointBlock, CountsFromTheFileAreNotTrusted)
{
	for (int count : {-1, std::numeric_limits<int>::min()})
	{
		Properties block;
		block.setParam("nDepKeypoints", count);
		// A readable block is present, so the empty result shows that a negative count stops the
		// load before block 0 is looked at.
		block.addSubProperties("depKeypoint0")->setParam("name", std::string("x"));
		KeyValueStore<DependentKeypoint> loaded;
		Log::CaptureSink sink;
		EXPECT_FALSE(loadDependentKeypoints(loaded, block)) << count;
		EXPECT_EQ(loaded.size(), 0u);
		EXPECT_EQ(sink.count(Log::Error), 1);
	}

	Properties huge;
	huge.setParam("nDepKeypoints", std::numeric_limits<int>::max());
	DependentKeypoint k = keypoint(1);
	Properties* only = huge.addSubProperties("depKeypoint0");
	only->setParam("name", std::string("only"));
	k.configuration(only);
	KeyValueStore<DependentKeypoint> loaded;
	Log::CaptureSink sink;
	// Block 0 is read, block 1 is missing and the walk ends there, with one error rather than one
	// for each of the two billion absent blocks.
	EXPECT_FALSE(loadDependentKeypoints(loaded, huge));
	EXPECT_EQ(keysOf(loaded), Strings{"only"});
	EXPECT_EQ(sink.count(Log::Error), 1);
}

TEST(DependentKeypointBlock, NamesAndExtraBlocks)
{
	Properties block;
	block.setParam("nDepKeypoints", 3);
	// This block has no "name", so its entry takes the block's own name as key.
	keypoint(1).configuration(block.addSubProperties("depKeypoint0"));
	Properties* first = block.addSubProperties("depKeypoint1");
	first->setParam("name", std::string("same"));
	keypoint(2).configuration(first);
	Properties* second = block.addSubProperties("depKeypoint2");
	second->setParam("name", std::string("same"));
	keypoint(3).configuration(second);
	// With a count of 3, indexes 0 to 2 are read and this block is ignored without failing the
	// load.
	block.addSubProperties("depKeypoint3")->setParam("name", std::string("beyond the count"));

	KeyValueStore<DependentKeypoint> loaded;
	ASSERT_TRUE(loadDependentKeypoints(loaded, block));
	EXPECT_EQ(keysOf(loaded), (Strings{"depKeypoint0", "same"}));
	// Of two blocks with one name the later replaces the earlier.
	expectSame(loaded["same"].value(), keypoint(3));
}

TEST(DependentKeypointBlock, IncompleteDefinitionIsStoredEmpty)
{
	Properties block;
	block.setParam("nDepKeypoints", 1);
	Properties* sub = block.addSubProperties("depKeypoint0");
	sub->setParam("name", std::string("broken"));
	// Announces two structures but holds no blocks for them. The load still succeeds, and the key
	// is kept with an empty definition.
	sub->setParam("nAnatStructs", 2);
	KeyValueStore<DependentKeypoint> loaded;
	Log::CaptureSink sink;
	ASSERT_TRUE(loadDependentKeypoints(loaded, block));
	ASSERT_TRUE(loaded.has("broken"));
	EXPECT_TRUE(loaded["broken"].value().map().empty());
}

}
