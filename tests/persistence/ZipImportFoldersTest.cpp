// The folder a zip import extracts into never outlives the import, and folders that runs which
// died left behind are cleared by a later import once they are a day old.
#include "ASCIoTestSupport.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Talvenor;
using namespace ASCIoTest;

namespace {

const char* const kPrefix = "talvenor-zip-import-";

// A progress whose process dies once a task reaches the given step, as a crash or a kill would
// end it: nothing is unwound.
class DieAtStep : public Progress
{
public:
	explicit DieAtStep(int step) : m_step(step) {}
	~DieAtStep() override { stopNotifications(); }

protected:
	void onTaskChanged(const TaskInfo& task) override
	{
		if (task.currentStep >= m_step)
			::_exit(3);
	}

private:
	int m_step;
};

class ZipImportFoldersTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		PersistenceTest::registerPersistence();
		ASSERT_TRUE(temporary.valid());
		if (const char* previous = std::getenv("TMPDIR"))
			savedTemporary = previous;
		::setenv("TMPDIR", temporary.path().string().c_str(), 1);
	}
	void TearDown() override
	{
		if (savedTemporary)
			::setenv("TMPDIR", savedTemporary->c_str(), 1);
		else
			::unsetenv("TMPDIR");
	}

	// The import folders in the temporary folder.
	std::vector<Filesystem::Path> importFolders() const
	{
		return Filesystem::Directory(temporary.path()).scan([](const Filesystem::Path& p) { return p.filename().rfind(kPrefix, 0) == 0; });
	}

	Filesystem::TemporaryDirectory folder;
	Filesystem::TemporaryDirectory temporary;
	std::optional<std::string> savedTemporary;
	Log::CaptureSink log;
};

TEST_F(ZipImportFoldersTest, NoFolderOutlivesItsImport)
{
	const std::string archive = (folder.path() / "good.zip").string();
	ASSERT_EQ(exportTo(*exchangeCollection(), archive), Algorithm::Success);
	const std::string broken = (folder.path() / "broken.zip").string();
	writeText(broken, rawZip({{"metadata.json", R"({"version": "1.0"})"}}));

	EXPECT_EQ(importFrom(archive).status, Algorithm::Success);
	EXPECT_EQ(importFrom(broken).status, Algorithm::Error);
	CancelAtStep cancelling(1);
	EXPECT_EQ(importFrom(archive, [&](ASCIoAlgorithm& a) { a.setProgress(&cancelling); }).status, Algorithm::Canceled);
	EXPECT_TRUE(importFolders().empty());

	// A run that dies leaves its folder; the next import clears it once it is a day old.
	const int code = TestSupport::runInChild([&] {
		DieAtStep dying(1);
		ASCIoAlgorithm algorithm;
		algorithm.setLocation(archive);
		algorithm.setProgress(&dying);
		algorithm.compute();
		return 0;
	});
	ASSERT_EQ(code, 3);
	const std::vector<Filesystem::Path> left = importFolders();
	ASSERT_EQ(left.size(), 1u);
	// The import writes out only the files that their reader must open: the images.
	EXPECT_TRUE((left.front() / "Talvenor.Liver" / "Talvenor.Liver.Mask.nii").isFile()) << "the run died after extracting";

	EXPECT_EQ(importFrom(archive).status, Algorithm::Success);
	EXPECT_EQ(importFolders(), left) << "a folder younger than a day may belong to a run still going";

	std::filesystem::last_write_time(left.front().native(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
	EXPECT_EQ(importFrom(broken).status, Algorithm::Error);
	EXPECT_TRUE(importFolders().empty());
}

}
