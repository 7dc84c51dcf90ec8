// What the zip import holds in memory: the metadata and meshes it reads from there fit a budget,
// entries beyond it are read from the temporary folder with the same result, and a small archive
// of large entries is refused without taking what it inflates to.
#include "ASCIoTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

class ZipImportMemoryTest : public ::testing::Test
{
protected:
	void SetUp() override { PersistenceTest::registerPersistence(); }

	std::string path(const std::string& name) const { return (folder.path() / name).string(); }

	Filesystem::TemporaryDirectory folder;
	Log::CaptureSink log;
};

// The bytes of the entries the import may read from memory: every "metadata.json" and mesh.
std::uint64_t bytesReadableFromMemory(const std::string& archivePath)
{
	const ZipArchive archive(Filesystem::Path(archivePath), ZipArchive::OpenExisting);
	std::uint64_t total = 0;
	for (const std::string& name : archive.entries())
		if (name.ends_with("metadata.json") || name.ends_with(".stl"))
			if (const auto bytes = archive.extractSingle(name))
				total += bytes->size();
	return total;
}

struct MemoryImport
{
	int status = -1;
	std::unique_ptr<AnatomicalStructureCollection> collection;
	std::uint64_t heldAtMost = 0;
};

MemoryImport importWithBudget(const std::string& location, std::optional<std::uint64_t> budget)
{
	ASCIoAlgorithm algorithm;
	algorithm.setLocation(location);
	if (budget)
		algorithm.setZipMemoryBudget(*budget);
	algorithm.compute();
	MemoryImport result;
	result.status = algorithm.status();
	result.collection = algorithm.takeOutput().extractFirst<AnatomicalStructureCollection>(0);
	result.heldAtMost = algorithm.zipMemoryHeldAtMost();
	return result;
}

}

// Whatever the budget, the import gives the collection that was exported; what it held in memory
// at once never passes the budget, and with room for everything it holds everything.
TEST_F(ZipImportMemoryTest, EntriesBeyondTheBudgetAreReadFromTheFolder)
{
	const std::unique_ptr<GenericASC> original = exchangeCollection();
	const std::string archive = path("exchange.zip");
	ASSERT_EQ(exportTo(*original, archive), Algorithm::Success);
	const std::uint64_t all = bytesReadableFromMemory(archive);
	ASSERT_GT(all, 0u);

	struct Case
	{
		const char* what;
		std::optional<std::uint64_t> budget;
		std::uint64_t heldAtLeast;
		std::uint64_t heldAtMost;
	};
	const Case cases[] = {
		{"the default budget", std::nullopt, all, all},
		{"room for everything", all, all, all},
		{"room for half", all / 2, 1, all / 2},
		{"no room", 0, 0, 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const MemoryImport imported = importWithBudget(archive, c.budget);
		ASSERT_EQ(imported.status, Algorithm::Success);
		ASSERT_NE(imported.collection, nullptr);
		expectSameExchange(*original, *imported.collection);
		EXPECT_GE(imported.heldAtMost, c.heldAtLeast);
		EXPECT_LE(imported.heldAtMost, c.heldAtMost);
	}
}

// Eight mesh entries of 1 MiB of zeros, 35 KB deflated, under a budget of 2 MiB: the import holds
// no more than its budget, names every file that is no mesh and hands out nothing.
TEST_F(ZipImportMemoryTest, ASmallArchiveOfLargeEntriesStaysWithinTheBudget)
{
	constexpr std::uint64_t size = std::uint64_t(1) << 20;
	const std::string zeros(size, '\0');
	const std::uint32_t crc = Crc32::compute(zeros.data(), zeros.size());
	const std::string deflated = TestSupport::deflatedZeros(size);
	std::vector<TestSupport::RawEntry> entries = {
		{"metadata.json", R"({"version": "1.0", "name": "Bomb", "serializationID": "talvenor.GenericASC"})"},
		{"L1/metadata.json", R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1],
			"Configuration": {"parameters": {"identifier": "L1"}}})"},
	};
	for (int i = 0; i < 8; ++i)
		entries.push_back({"L1/m" + std::to_string(i) + ".stl", "", 8, size, crc, deflated});
	const std::string archive = path("bomb.zip");
	writeText(archive, TestSupport::buildArchive(entries));
	ASSERT_LT(readText(archive).size(), 8 * deflated.size() + 2000);

	const MemoryImport within = importWithBudget(archive, std::uint64_t(2) << 20);
	EXPECT_EQ(within.status, Algorithm::Error);
	EXPECT_EQ(within.collection, nullptr);
	EXPECT_LE(within.heldAtMost, std::uint64_t(2) << 20);
	EXPECT_GE(within.heldAtMost, size) << "what fits stays in memory";
	// One message names them all.
	const auto named = messagesStartingWith(log, Log::Error, "Issue reading mesh: ");
	ASSERT_EQ(named.size(), 1u);
	EXPECT_NE(named[0].find("; the same for 7 more: 'L1/m1.stl'"), std::string::npos) << named[0];

	log.clear();
	const MemoryImport unbounded = importWithBudget(archive, std::nullopt);
	EXPECT_EQ(unbounded.status, Algorithm::Error);
	EXPECT_GE(unbounded.heldAtMost, 8 * size) << "under the default budget all of it fits";
	EXPECT_EQ(messagesStartingWith(log, Log::Error, "Issue reading mesh: "), named);
}
