// The corpus of the collection-file target (tests/fixtures/fuzz-corpus): its inputs named
// "valid-*" must load cleanly (FuzzCorpusTest replays them all with mutations). The disabled test
// Regenerate rewrites the generated part of the corpus after a change of the stored format.
#include "CorpusReplay.h"

#include "tests/persistence/PersistenceTestSupport.h"

#include "collections/ASCSet.h"

#include <filesystem>
#include <functional>

using namespace PersistenceTest;
using CorpusReplay::corpusFiles;
using CorpusReplay::readFile;

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(TALVENOR_TEST_FIXTURES) / "fuzz-corpus";

// A failed ASSERT returns from this helper alone, so Regenerate goes on to the next file.
void writeFile(const fs::path& path, const std::vector<char>& bytes)
{
	ASSERT_TRUE(CorpusReplay::writeFile(path, bytes)) << path;
}

TEST(CollectionFileCorpus, ValidInputsLoadCleanly)
{
	registerPersistence();
	int valid = 0;
	for (const fs::path& path : corpusFiles(kCorpus))
	{
		const std::string name = path.filename().string();
		if (name.rfind("valid-", 0) != 0)
			continue;
		SCOPED_TRACE(name);
		++valid;
		std::vector<char> bytes = readFile(path);
		Log::CaptureSink sink;
		// The name picks the reader: ".tvf" goes through the host's file loader, other names with
		// "set" in them to the set plug-in, the rest to the collection plug-in. A new nested
		// collection seed must therefore not have "set" anywhere in its name.
		if (path.extension() == ".tvf")
		{
			auto loaded = loadFile(bytes);
			ASSERT_TRUE(loaded.has_value());
			EXPECT_GT(loaded->count(), 0);
		}
		else if (name.find("set") != std::string::npos)
		{
			ASCSetTalvenorFilePlugin plugin;
			ASCSet set(false);
			EXPECT_TRUE(pluginLoad(plugin, ASCSetTalvenorFilePlugin::setTypeId, set, bytes));
			EXPECT_GT(set.size(), 0);
		}
		else
		{
			GenericASCTalvenorFilePlugin plugin;
			GenericASC collection(false);
			EXPECT_TRUE(pluginLoad(plugin, GenericASCTalvenorFilePlugin::collectionTypeId, collection, bytes));
			EXPECT_GT(collection.numAnatomicalStructures(), 0);
		}
		EXPECT_EQ(sink.count(Log::Error), 0);
	}
	// The four are the "valid-" files Regenerate writes. corpusFiles gives an empty list for a
	// missing folder, so without this check the loop would pass having read nothing.
	EXPECT_GE(valid, 4);
}

// A small collection for the set inputs.
std::unique_ptr<GenericASC> smallCollection(const std::string& identifier)
{
	auto collection = std::make_unique<GenericASC>(false);
	auto structure = std::make_unique<GenericAnatomicalStructure>();
	structure->keypoints()["talvenor.bodyCenter"] = Eigen::Vector3d(1, 2, 3);
	structure->meshes()["Talvenor.Spine.Vertebra"] = plainMesh();
	structure->deformations()["d"].replace(translationDeformation());
	collection->addAnatomicalStructure(identifier, std::move(structure));
	return collection;
}

// The nested collection file of `collection` with its block edited.
std::vector<char> editedNested(GenericASC& collection, const std::function<void(Properties&)>& edit)
{
	// Saves the collection, opens the result as a data file and writes block and objects again
	// after the edit, so that the edited block stands beside unchanged objects. The variable
	// objects keeps the loaded data owned until nestedFile has returned.
	GenericASCTalvenorFilePlugin plugin;
	std::vector<char> bytes = pluginBytes(plugin, collection);
	TalvenorFile file(bytes);
	std::optional<OwningDataList> objects = file.load(-1);
	EXPECT_TRUE(objects.has_value());
	std::unique_ptr<Properties> block = file.takeBlock();
	edit(*block);
	return nestedFile(*block, objects->dataList());
}

std::vector<char> flipped(std::vector<char> bytes, std::initializer_list<std::size_t> positions)
{
	// The remainder keeps a position inside the bytes (400 in 300 bytes becomes 100), so bytes
	// must not be empty. XOR with a nonzero mask is sure to change the byte, but a position that
	// comes up twice would restore it.
	for (std::size_t p : positions)
		bytes[p % bytes.size()] ^= 0x5a;
	return bytes;
}

TEST(CollectionFileCorpus, DISABLED_Regenerate)
{
	registerPersistence();
	fs::create_directories(kCorpus);

	auto collection = fullCollection();
	const std::vector<char> file = saveFile(DataList{collection.get()});
	writeFile(kCorpus / "valid-collection.tvf", file);

	ASCSet set(false);
	set.add(smallCollection("first"));
	set.add(smallCollection("second"));
	writeFile(kCorpus / "valid-set.tvf", saveFile(DataList{&set}));

	GenericASCTalvenorFilePlugin collectionPlugin;
	ASCSetTalvenorFilePlugin setPlugin;
	auto small = smallCollection("only");
	writeFile(kCorpus / "valid-nested-collection.bin", pluginBytes(collectionPlugin, *small));
	writeFile(kCorpus / "valid-nested-set.bin", pluginBytes(setPlugin, set));

	// The subProperties results are dereferenced unchecked, so fullCollection must give a first
	// structure with meshes and keypoints, and a second one. as_1 gets the id that the handmade
	// zip seed uses for a whole collection.
	writeFile(kCorpus / "refused-parts-collection.bin", editedNested(*collection, [](Properties& block) {
		block.setParam("NAnatomicalStructures", -1);
		Properties& first = *block.subProperties("as_0", false);
		first.subProperties("meshes", false)->setParam("Indexes", std::vector<int>{7000, -3});
		first.subProperties("keypoints", false)->setParam("Names", std::vector<std::string>{"talvenor.spine", "x", "y"});
		block.subProperties("as_1", false)->setParam("serializationID", std::string("talvenor.GenericASC"));
	}));

	writeFile(kCorpus / "truncated-collection.tvf", std::vector<char>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 3 / 5)));
	// Offsets 40 to 42 lie behind the 24-byte header, and size - 20 below lies before the 8-byte
	// trailer. The stored checksum is not renewed here; the fuzz target also reads a copy with it
	// made right.
	writeFile(kCorpus / "mutated-collection-1.tvf", flipped(file, {40, 41, 42}));
	writeFile(kCorpus / "mutated-collection-2.tvf", flipped(file, {file.size() / 2, file.size() / 3}));
	writeFile(kCorpus / "mutated-collection-3.tvf", flipped(file, {file.size() - 20, 200, 300, 400}));
}

}
