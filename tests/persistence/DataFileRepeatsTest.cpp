// A data file whose blocks repeat one fault ten thousand times is read with one message per kind
// of fault, naming the first few and counting the others, whether it is read from memory or from
// a file on disk; a damaged file says only that it is damaged.
#include "PersistenceTestSupport.h"

#include "../host/io/IoTestSupport.h"

#include "host/io/TalvenorFileIoAlgorithm.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace PersistenceTest;

namespace {

constexpr int kTimes = 10000;

// The messages at warning level and above.
Strings said(const Log::CaptureSink& sink)
{
	Strings out;
	for (const Log::Entry& entry : sink.entries())
		if (entry.level >= Log::Warning)
			out.push_back(entry.message);
	return out;
}

// A data file of one collection whose nested block `fill` makes, and whose record carries the
// data components `components`.
std::vector<char> collectionFile(const std::function<void(Properties&)>& fill, const Properties& components = Properties())
{
	Properties block;
	block.setParam("Version", 0);
	block.addSubProperties("keypoints");
	fill(block);
	const std::vector<char> nested = nestedFile(block);
	return IoTest::craftFile([&](StreamWriter& w) {
		w.writeBool(false);
		w.write(std::uint32_t(1));
		const std::vector<char> empty = IoTest::blockBytes(Properties());
		const std::vector<char> body = IoTest::bytesOf([&](StreamWriter& r) {
			r.writeString("crafted");
			r.write(std::int32_t(0));
			IoTest::writeSection(r, nested);
			IoTest::writeSection(r, IoTest::blockBytes(components));
			IoTest::writeSection(r, empty);
		});
		w.write(GenericASCTalvenorFilePlugin::collectionTypeId);
		IoTest::writeSection(w, body);
	});
}

// A data file of `count` collections, each of an empty nested block of that version.
std::vector<char> collectionsFile(int count, int version)
{
	Properties block;
	block.setParam("Version", version);
	block.setParam("NAnatomicalStructures", 0);
	block.addSubProperties("keypoints");
	const std::vector<char> nested = nestedFile(block);
	return IoTest::craftFile([&](StreamWriter& w) {
		w.writeBool(false);
		w.write(std::uint32_t(count));
		for (int i = 0; i < count; ++i)
			IoTest::writeRecord(w, GenericASCTalvenorFilePlugin::collectionTypeId, nested);
	});
}

// `count` structure blocks, each made by `fill` from its index.
void structures(Properties& block, int count, const std::function<void(Properties&, int)>& fill)
{
	block.setParam("NAnatomicalStructures", count);
	for (int i = 0; i < count; ++i)
		fill(*block.addSubProperties("as_" + std::to_string(i)), i);
}

// Reads the file from disk as the host does; the number of collections read.
int readFromDisk(const std::string& path)
{
	TalvenorFileIoAlgorithm reader;
	reader.setLocation(path);
	reader.compute();
	return reader.takeOutput().size();
}

}

TEST(DataFileRepeats, EachKindOfFaultIsSaidOnceWithItsCount)
{
	registerPersistence();
	const std::string more = "; the same for " + std::to_string(kTimes - 1) + " more: ";
	struct Case
	{
		const char* what;
		std::vector<char> file;
		Strings starts;  // the start of each message, in order
		int structures;  // read
		int objects = 1;
	};
	Properties unknownComponents;
	for (int i = 0; i < kTimes; ++i)
		unknownComponents.addSubProperties("Unknown" + std::to_string(i));
	const std::vector<Case> cases = {
		{"structures of a type nobody registered",
			collectionFile([](Properties& block) {
				structures(block, kTimes, [](Properties& s, int i) { s.setParam("serializationID", "talvenor.Unknown" + std::to_string(i)); });
			}),
			{"talvenor.Unknown0 is not a registered item." + more + "talvenor.Unknown1, ",
				"Failed to find registered AnatomicalStructure for type talvenor.Unknown0" + more + "talvenor.Unknown1, talvenor.Unknown2, ",
				"Failed to construct anatomical structure #0, attempting to skip" + more + "#1, #2, #3, #4 and "},
			0},
		{"structures without keypoints",
			collectionFile([](Properties& block) { structures(block, kTimes, [](Properties&, int) {}); }),
			{"Failed loading anatomical structure 0, no keypoints provided" + more + "1, 2, 3, 4 and 9995 others"}, 0},
		{"keypoints that are not finite",
			collectionFile([](Properties& block) {
				structures(block, 1, [](Properties& s, int) {
					Strings names;
					std::vector<Eigen::Vector3d> values;
					for (int k = 0; k < kTimes; ++k)
					{
						names.push_back("k" + std::to_string(k));
						values.emplace_back(k, std::nan(""), 0);
					}
					names.push_back("good");
					values.emplace_back(1, 2, 3);
					Properties* keypoints = s.addSubProperties("keypoints");
					keypoints->setParam("Names", names);
					keypoints->setParam("Values", values);
				});
			}),
			{"Anatomical structure 0: the value of \"k0\" in section \"keypoints\" is not finite; the entry is skipped" + more + "\"k1\" of 0, "}, 1},
		{"data components nobody registered", collectionFile([](Properties& block) { structures(block, 0, {}); }, unknownComponents),
			{"No data component is registered under the id 'Unknown0'; it is kept unrestored" + more + "'Unknown1', "}, 0},
		// Each collection makes its display options, which takes long: fewer of them show it as well.
		{"collections of a newer version", collectionsFile(200, 1),
			{"GenericASC has version: 1 which is newer than your software supports: 0. Attemption to load anyway; the same for 199 more"}, 0, 200},
	};
	Filesystem::TemporaryDirectory folder;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		std::vector<char> bytes = c.file;
		Log::CaptureSink sink;
		std::optional<OwningDataList> loaded = loadFile(bytes);
		ASSERT_TRUE(loaded.has_value());
		ASSERT_EQ(loaded->size(), c.objects);
		EXPECT_EQ(dynamic_cast<GenericASC*>((*loaded)[0])->numAnatomicalStructures(), c.structures);
		const Strings inMemory = said(sink);
		ASSERT_EQ(inMemory.size(), c.starts.size()) << ::testing::PrintToString(inMemory);
		for (std::size_t m = 0; m < c.starts.size(); ++m)
			EXPECT_EQ(inMemory[m].rfind(c.starts[m], 0), 0u) << inMemory[m];

		// Read from disk, the messages wait for the checksum and come alike.
		const std::string path = (folder.path() / "repeats.tvf").string();
		std::ofstream(path, std::ios::binary | std::ios::trunc).write(c.file.data(), static_cast<std::streamsize>(c.file.size()));
		sink.clear();
		EXPECT_EQ(readFromDisk(path), c.objects);
		EXPECT_EQ(said(sink), inMemory);

		// Damaged in the middle, the file says only that.
		std::vector<char> damaged = c.file;
		damaged[damaged.size() / 2] ^= 0x01;
		std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
		sink.clear();
		EXPECT_EQ(readFromDisk(path), 0);
		const Strings refused = said(sink);
		EXPECT_NE(std::find(refused.begin(), refused.end(), "Cannot read the data file: the data is damaged (checksum mismatch)"), refused.end())
			<< ::testing::PrintToString(refused);
		for (const std::string& message : refused)
			EXPECT_EQ(message.rfind("Cannot read the data file", 0), 0u) << message;
	}
}
