#include "PersistenceTestSupport.h"

#include "host/io/Crc32.h"
#include "host/io/DataFileOutput.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

using namespace PersistenceTest;

namespace {

// A collection whose nested file is larger than the window data files are written through.
std::unique_ptr<GenericASC> largeCollection()
{
	auto collection = std::make_unique<GenericASC>(false);
	for (int s = 0; s < 3; ++s)
	{
		std::vector<Eigen::Vector3d> vertices;
		std::vector<Eigen::Vector3i> faces;
		for (int i = 0; i < 20000; ++i)
			vertices.emplace_back(i + s, 0.25 * i, 1.0 / (i + 1));
		for (int i = 0; i + 2 < 20000; ++i)
			faces.emplace_back(i, i + 1, i + 2);
		auto mesh = std::make_unique<Mesh>();
		EXPECT_TRUE(mesh->setGeometry(vertices, faces));
		auto structure = std::make_unique<GenericAnatomicalStructure>();
		structure->meshes()["Talvenor.Spine.Vertebra"] = std::move(mesh);
		collection->addAnatomicalStructure("S" + std::to_string(s), std::move(structure));
	}
	return collection;
}

// Where the collection's nested file starts inside the outer file: the first header after the
// outer one's.
std::size_t nestedStart(const std::vector<char>& bytes)
{
	const char magic[] = "TVFDATA\x1A";
	const auto it = std::search(bytes.begin() + 8, bytes.end(), magic, magic + 8);
	return static_cast<std::size_t>(it - bytes.begin());
}

std::uint64_t little64(const char* at)
{
	std::uint64_t value = 0;
	std::memcpy(&value, at, 8);
	return value;
}

class NestedTalvenorFileTest : public ::testing::Test
{
protected:
	void SetUp() override { registerPersistence(); }
};

}

// The nested file is written straight into the outer one, on disk as in memory, and keeps a
// checksum of its own that holds when its bytes are read on their own.
TEST_F(NestedTalvenorFileTest, NestedFileKeepsItsOwnChecksum)
{
	auto collection = largeCollection();
	const std::vector<char> inMemory = saveFile(DataList{collection.get()});
	const std::filesystem::path folder = std::filesystem::path(TALVENOR_BINARY_DIR) / ("nested-file-test-" + std::to_string(::getpid()));
	std::filesystem::create_directories(folder);
	const std::string path = (folder / "collection.tvf").string();
	ASSERT_TRUE(TalvenorFile::saveToFile(path, nullptr, DataList{collection.get()}));
	std::ifstream in(path, std::ios::binary);
	const std::vector<char> onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	EXPECT_EQ(onDisk, inMemory);

	const std::size_t start = nestedStart(inMemory);
	ASSERT_LT(start, inMemory.size());
	const auto length = static_cast<std::size_t>(little64(inMemory.data() + start + 16));
	ASSERT_LE(start + length, inMemory.size());
	EXPECT_GT(length, 3 * DataFileOutput::windowSize);
	std::vector<char> nested(inMemory.begin() + static_cast<std::ptrdiff_t>(start), inMemory.begin() + static_cast<std::ptrdiff_t>(start + length));
	TalvenorFile file(nested);
	auto objects = file.load();
	ASSERT_TRUE(objects.has_value());
	EXPECT_EQ(objects->size(), 3);

	auto contents = TalvenorFile::loadFromFile(path);
	ASSERT_TRUE(contents.has_value());
	auto* loaded = dynamic_cast<GenericASC*>(contents->data[0]);
	ASSERT_NE(loaded, nullptr);
	ASSERT_EQ(loaded->numAnatomicalStructures(), 3);
	for (int s = 0; s < 3; ++s)
		expectSameContent(*collection->anatomicalStructure(s), *loaded->anatomicalStructure(s));
	std::filesystem::remove_all(folder);
}

// Read inside the outer file, a nested file's bytes are covered by the outer checksum and not
// checked again; on their own they are.
TEST_F(NestedTalvenorFileTest, OuterChecksumCoversTheNestedFile)
{
	auto collection = largeCollection();
	std::vector<char> bytes = saveFile(DataList{collection.get()});
	const std::size_t start = nestedStart(bytes);
	const auto length = static_cast<std::size_t>(little64(bytes.data() + start + 16));
	bytes[start + length - 1] ^= 0x01;  // the nested file's own checksum
	std::vector<char> nested(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(start + length));
	const std::uint32_t crc = Crc32::compute(bytes.data(), bytes.size() - 4);
	std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);

	auto loaded = loadFile(bytes);
	ASSERT_TRUE(loaded.has_value());
	EXPECT_EQ(dynamic_cast<GenericASC*>((*loaded)[0])->numAnatomicalStructures(), 3);

	Log::CaptureSink sink;
	TalvenorFile alone(nested);
	EXPECT_FALSE(alone.load().has_value());
	EXPECT_TRUE(sink.contains(Log::Error, "Core.TalvenorFile", "Cannot read the data file: the data is damaged (checksum mismatch)"));
}
