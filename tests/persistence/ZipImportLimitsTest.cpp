// The zip import against archives that ask for more than they should get: sizes claimed but never
// there, JSON that inflates without end, running out of memory on the way, and meshes whose
// bytes would be held beside the meshes read from them.
#include "ASCIoTestSupport.h"

#include "tests/support/FailingAllocations.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ZipReadLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

const char* const kRootWithoutStructures = R"({"version": "1.0", "name": "Hand made", "serializationID": "talvenor.GenericASC"})";

class ZipImportLimitsTest : public ::testing::Test
{
protected:
	void SetUp() override { PersistenceTest::registerPersistence(); }

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	Filesystem::TemporaryDirectory folder;
	Log::CaptureSink log;
};

// A few kilobytes whose "metadata.json" claims 4 GiB: the probe and the import both fail at once,
// with the memory of a small process.
TEST_F(ZipImportLimitsTest, ClaimedSizeOfTheMetadataIsNeverAllocated)
{
	const std::string archive = path("liar.zip");
	writeText(archive, TestSupport::buildArchive({{"metadata.json", kRootWithoutStructures + std::string(4000, ' '), 8, std::uint64_t(4) << 30}}));
	const int code = TestSupport::runWithMemoryHeadroom(std::uint64_t(256) << 20, [&] {
		ASCIoAlgorithm algorithm;
		if (algorithm.canLoad(Filesystem::Path(archive)))
			return 10;
		algorithm.setLocation(archive);
		algorithm.compute();
		return algorithm.status() == Algorithm::Error && algorithm.takeOutput().size() == 0 ? 0 : 11;
	});
	EXPECT_EQ(code, 0) << "-1: the child died, most likely of an uncaught std::bad_alloc";
}

// Deflated JSON that grows past the limit of one JSON file stops there, whatever its ratio.
TEST_F(ZipImportLimitsTest, JsonLargerThanItsLimitIsRefused)
{
	const Filesystem::Path tree = folder.path() / "tree";
	std::string padded = kRootWithoutStructures;
	padded.insert(1, std::string(200000, ' '));
	writeText(tree / "metadata.json", padded);
	const std::string archive = path("padded.zip");
	ASSERT_TRUE(zipTree(tree, archive));

	EXPECT_EQ(importFrom(archive).status, Algorithm::Success) << "within the default limits";
	{
		TestSupport::ScopedZipReadLimits limits({{"maxJsonFileSize", "65536"}});
		ASCIoAlgorithm probe;
		EXPECT_FALSE(probe.canLoad(Filesystem::Path(archive)));
		log.clear();
		const Imported imported = importFrom(archive);
		EXPECT_EQ(imported.status, Algorithm::Error);
		EXPECT_EQ(imported.outputs, 0);
		EXPECT_FALSE(PersistenceTest::messages(log, Log::Error, "Core.ZipArchive").empty());
		// The limit is the reason given; the metadata is not called broken as well.
		for (const Log::Entry& entry : log.entries())
			EXPECT_EQ(entry.message.find("JSON"), std::string::npos) << entry.message;
	}
}

// Running out of memory fails the probe and the run like any other bad input: status 1, a
// message, no output.
TEST_F(ZipImportLimitsTest, RunningOutOfMemoryFailsTheRun)
{
	const std::unique_ptr<GenericASC> collection = exchangeCollection();
	const std::string archive = path("good.zip");
	ASSERT_EQ(exportTo(*collection, archive), Algorithm::Success);

	log.clear();
	bool claimed = true;
	int status = -1;
	int outputs = -1;
	{
		TestSupport::FailLargeAllocations failing(std::size_t(4) << 10);
		ASCIoAlgorithm algorithm;
		claimed = algorithm.canLoad(Filesystem::Path(archive));
		algorithm.setLocation(archive);
		algorithm.compute();
		status = algorithm.status();
		outputs = algorithm.takeOutput().size();
	}
	EXPECT_FALSE(claimed);
	EXPECT_EQ(messagesStartingWith(log, Log::Error, "Out of memory while probing").size(), 1u);
	EXPECT_EQ(status, Algorithm::Error);
	EXPECT_EQ(outputs, 0);
	EXPECT_EQ(messagesStartingWith(log, Log::Error, "Out of memory while importing ASC").size(), 1u);
	EXPECT_EQ(importFrom(archive).status, Algorithm::Success) << "and with memory again it reads";
}

// Binary STL of a grid of side^2 vertices, two triangles a cell: about twice the mesh it gives.
std::string limitsGridStl(int side, float height)
{
	const std::uint32_t triangles = 2u * std::uint32_t(side - 1) * std::uint32_t(side - 1);
	std::string stl(80, '\0');
	stl.append(reinterpret_cast<const char*>(&triangles), 4);
	const auto vertex = [&](int x, int y) {
		const float v[3] = {float(x), float(y), height + 0.01f * float((x * 7 + y * 13) % 17)};
		stl.append(reinterpret_cast<const char*>(v), sizeof v);
	};
	for (int y = 0; y + 1 < side; ++y)
		for (int x = 0; x + 1 < side; ++x)
		{
			stl.append(12, '\0');
			vertex(x, y), vertex(x + 1, y), vertex(x, y + 1);
			stl.append(2, '\0');
			stl.append(12, '\0');
			vertex(x + 1, y), vertex(x + 1, y + 1), vertex(x, y + 1);
			stl.append(2, '\0');
		}
	return stl;
}

// Sixteen meshes of 1.6 MB of STL each, all within the memory budget: each mesh's bytes go once it
// is read, so that the import never holds all the bytes and all the meshes at once. Keeping the
// bytes to the end, it held both.
TEST_F(ZipImportLimitsTest, EachMeshsBytesGoOnceItIsRead)
{
	std::vector<std::pair<std::string, std::string>> entries = {
		{"metadata.json", kRootWithoutStructures},
		{"L1/metadata.json", R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1],
			"Configuration": {"parameters": {"identifier": "L1"}}})"},
	};
	for (int i = 0; i < 16; ++i)
		entries.emplace_back("L1/m" + std::to_string(10 + i) + ".stl", limitsGridStl(128, float(i)));
	const std::string archive = path("meshes.zip");
	writeText(archive, rawZip(entries));

	std::int64_t peak = 0;
	std::int64_t kept = 0;
	std::uint64_t held = 0;
	{
		ASCIoAlgorithm algorithm;
		algorithm.setLocation(archive);
		TestSupport::PeakAllocations allocations;
		algorithm.compute();
		peak = allocations.peak();
		kept = allocations.now();
		held = algorithm.zipMemoryHeldAtMost();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
	}
	ASSERT_GT(held, std::uint64_t(16) * 1500000) << "every mesh was read from memory";
	// The meshes (the collection kept) and the bytes each take more than a third of the peak;
	// holding both at once would pass it.
	std::printf("zip import of 16 meshes: peak %.1f MB, entries held %.1f MB, collection %.1f MB\n", peak / 1e6, held / 1e6, kept / 1e6);
	EXPECT_GT(kept, std::int64_t(held) / 3);
	EXPECT_LT(peak, std::int64_t(held) + kept * 2 / 3);
}

}
