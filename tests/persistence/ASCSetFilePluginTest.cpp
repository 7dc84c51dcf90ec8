/*
 * Checks how a set of collections is written to and read from a nested file, which holds a
 * properties block and a list of the stored collections. Some tests send a set through a whole
 * save and load, while others build the nested bytes by hand to reach versions, counts and
 * contents that a normal save does not give. Captured log messages are compared as well, since
 * several odd inputs load with nothing but a warning. Damaged input must instead fail, leave the
 * target empty and put the stream back at its start.
 */
#include "PersistenceTestSupport.h"

#include "collections/ASCSet.h"

using namespace PersistenceTest;

namespace {


const char* const kSetPluginCategory = "AnatomyPlugin.ASCSetTalvenorFilePlugin";

class ASCSetFile : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }

	// Returns null when the plugin refuses the bytes, dropping the set it tried to fill, so tests
	// can check the pointer alone.
	std::unique_ptr<ASCSet> loadNested(const std::vector<char>& bytes)
	{
		auto set = std::make_unique<ASCSet>(false);
		if (!pluginLoad(plugin, ASCSetTalvenorFilePlugin::setTypeId, *set, bytes))
			return nullptr;
		return set;
	}

	ASCSetTalvenorFilePlugin plugin;
};

// The plugin's bytes form a complete file of their own, so they can be opened directly to inspect
// the block. Even without collections, the version and a count of 0 are written.
TEST_F(ASCSetFile, EmptySet)
{
	ASCSet set(false);
	std::vector<char> bytes = pluginBytes(plugin, set);
	TalvenorFile file(bytes);
	auto objects = file.load(-1);
	ASSERT_TRUE(objects.has_value());
	EXPECT_EQ(objects->size(), 0);
	EXPECT_EQ(file.block()->param<int>("Version"), 0);
	EXPECT_EQ(file.block()->param<int>("NAnatomicalStructureCollections"), 0);

	Log::CaptureSink sink;
	auto loaded = roundTrip(set);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->size(), 0);
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

TEST_F(ASCSetFile, RoundTripOfThreeCollectionsInOrder)
{
	ASCSet set(false);
	std::vector<const GenericASC*> originals;
	for (const char* name : {"first", "second", "third"})
	{
		auto collection = fullCollection();
		collection->setName(name);
		// A keypoint named after the collection makes the three differ in content as well as in
		// name, so a mix-up in order cannot pass.
		collection->keypoints()[name] = Eigen::Vector3d(1, 1, 1);
		// The raw pointer stays usable after the move below because the set takes over the object
		// itself.
		originals.push_back(collection.get());
		set.add(std::move(collection));
	}
	Log::CaptureSink sink;
	auto loaded = roundTrip(set);
	ASSERT_NE(loaded, nullptr);
	ASSERT_EQ(loaded->size(), 3);
	EXPECT_FALSE(loaded->is2D());
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(i);
		auto* collection = dynamic_cast<GenericASC*>(loaded->get(i));
		ASSERT_NE(collection, nullptr);
		EXPECT_EQ(collection->parentSet(), loaded.get());
		expectSameCollection(*originals[static_cast<std::size_t>(i)], *collection);
	}
	EXPECT_EQ(sink.count(Log::Warning), 0);
}

// Version 0 is the supported one. Both 2 and -3 differ from it, and either way the result is one
// warning and a normal load.
TEST_F(ASCSetFile, NewerVersionWarnsAndLoads)
{
	auto collection = fullCollection();
	Properties block;
	block.setParam("Version", 2);
	block.setParam("NAnatomicalStructureCollections", 1);
	Log::CaptureSink sink;
	auto loaded = loadNested(nestedFile(block, DataList{collection.get()}));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->size(), 1);
	EXPECT_EQ(messages(sink, Log::Warning, kSetPluginCategory), Strings{"ASCSet has newer version than your software supports: 2 > 0. Trying to load anyway."});

	block.setParam("Version", -3);
	// Without clearing, the first warning would still be in the sink and the exact comparison
	// below would fail.
	sink.clear();
	ASSERT_NE(loadNested(nestedFile(block, DataList{collection.get()})), nullptr);
	EXPECT_EQ(messages(sink, Log::Warning, kSetPluginCategory), Strings{"ASCSet has older version than your software supports: -3 < 0. Trying to load anyway."});
}

// The stored count only feeds a message: the collections actually stored are what loads.
TEST_F(ASCSetFile, CollectionsInTheListDecideWhatLoads)
{
	auto first = fullCollection();
	auto second = fullCollection();
	Properties uncounted;
	// With the count left out it is reported as missing and then taken as 0, which disagrees with
	// the two collections loaded: hence two warnings.
	uncounted.setParam("Version", 0);
	Log::CaptureSink sink;
	auto loaded = loadNested(nestedFile(uncounted, DataList{first.get(), second.get()}));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(loaded->size(), 2);
	EXPECT_EQ(messages(sink, Log::Warning, kSetPluginCategory), (Strings{"Number of anatomical structure collections not specified in properties.",
		"0 anatomical structure collections specified in properties but 2 could actually be loaded."}));

	auto mesh = plainMesh();
	Properties counted;
	counted.setParam("NAnatomicalStructureCollections", 2);
	// The mesh is no collection and is passed over, so one of the two announced objects loads. The
	// block also lacks a version, and the exact message list shows that this brings no warning
	// here.
	std::vector<char> bytes = nestedFile(counted, DataList{first.get(), mesh.get()});
	sink.clear();
	auto set = std::make_unique<ASCSet>(false);
	{
		std::istringstream stream(std::string(bytes.begin(), bytes.end()));
		ASSERT_TRUE(plugin.load(628004, set.get(), stream, nullptr));
	}
	EXPECT_EQ(set->size(), 1);
	EXPECT_EQ(messages(sink, Log::Warning, kSetPluginCategory), Strings{"2 anatomical structure collections specified in properties but 1 could actually be loaded."});
}

// The plugin answers for a single type id. Other ids yield no instance, and 0 is its reply for
// objects it does not save, null included.
TEST_F(ASCSetFile, TypeIds)
{
	std::unique_ptr<Data> data(plugin.loadInstance(628004, 1));
	auto* set = dynamic_cast<ASCSet*>(data.get());
	ASSERT_NE(set, nullptr);
	EXPECT_FALSE(set->is2D());
	EXPECT_EQ(set->size(), 0);
	EXPECT_EQ(plugin.loadInstance(624004, 1), nullptr);
	EXPECT_EQ(plugin.loadInstance(626004, 1), nullptr);

	GenericASC collection(false);
	EXPECT_EQ(plugin.saveType(set), 628004u);
	EXPECT_EQ(plugin.saveType(&collection), 0u);
	EXPECT_EQ(plugin.saveType(nullptr), 0u);
	EXPECT_EQ(plugin.typeIds(), std::vector<unsigned>{628004});
}

TEST_F(ASCSetFile, RefusesDamagedNestedFiles)
{
	ASCSet set(false);
	set.add(fullCollection());
	const std::vector<char> bytes = pluginBytes(plugin, set);
	// Cuts from nothing at all up to just one byte short, so even a loss at the very end must be
	// noticed.
	for (std::size_t length : {std::size_t(0), std::size_t(30), bytes.size() / 3, bytes.size() - 1})
	{
		Log::CaptureSink sink;
		std::istringstream stream(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
		ASCSet target(false);
		EXPECT_FALSE(plugin.load(628004, &target, stream, nullptr));
		EXPECT_EQ(target.size(), 0);
		EXPECT_TRUE(logged(sink, Log::Error, kSetPluginCategory, "Failed to load TalvenorFile data.")) << length;
		// tellg gives -1 on a failed stream, so 0 shows both that the position was restored and
		// that the stream is still usable.
		EXPECT_EQ(stream.tellg(), 0);
	}

	// A well-formed file with a valid collection but no properties block is refused too, with a
	// message of its own.
	std::vector<char> blockless;
	TalvenorFile file(blockless);
	ASSERT_TRUE(file.save(DataList{set.get(0)}));
	Log::CaptureSink sink;
	EXPECT_EQ(loadNested(blockless), nullptr);
	EXPECT_TRUE(logged(sink, Log::Error, kSetPluginCategory, "Failed to load properties."));

	// An object of the wrong type is refused both ways: saving writes no bytes, and loading fails
	// although the bytes are intact.
	Mesh mesh;
	std::ostringstream out;
	EXPECT_FALSE(plugin.save(&mesh, out, nullptr));
	EXPECT_TRUE(out.str().empty());
	std::istringstream in(std::string(bytes.begin(), bytes.end()));
	EXPECT_FALSE(plugin.load(628004, &mesh, in, nullptr));
}

// A set inside an outer file: the objects after it are read from the right place.
TEST_F(ASCSetFile, OuterFileGoesOnAfterTheSet)
{
	ASCSet set(false);
	set.add(fullCollection());
	// The mesh has to follow the set: if the set came last, a wrong stream position after its
	// nested file would go unnoticed.
	auto mesh = colouredMesh(rigid(0.5, {0, 0, 1}, {1, 1, 1}), 7);
	std::vector<char> bytes = saveFile(DataList{&set, mesh.get()});
	auto loaded = loadFile(bytes);
	ASSERT_TRUE(loaded.has_value());
	ASSERT_EQ(loaded->size(), 2);
	auto* loadedSet = dynamic_cast<ASCSet*>((*loaded)[0]);
	ASSERT_NE(loadedSet, nullptr);
	EXPECT_EQ(loadedSet->size(), 1);
	auto* loadedMesh = dynamic_cast<Mesh*>((*loaded)[1]);
	ASSERT_NE(loadedMesh, nullptr);
	expectSameMesh(*mesh, *loadedMesh);
}

}
