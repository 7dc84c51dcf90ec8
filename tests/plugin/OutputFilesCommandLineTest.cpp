// What the host application does to the files it writes: never a device or a FIFO in their place,
// through symbolic links, one complete file when two runs write it at once, the system's reason
// when a write fails, and nothing left behind when a run is interrupted.
#include "tests/support/CommandOutput.h"
#include "tests/support/Files.h"
#include "tests/support/HandMadeZip.h"

#include "host/core/Filesystem.h"
#include "host/core/String.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Talvenor;
namespace fs = std::filesystem;

namespace {

using RunResult = TestSupport::CommandResult;

// Runs a shell command line, standard error captured with the output, with the log level the
// tests run with dropped, so that the program logs to standard error as it does for a user.
RunResult runCommand(const std::string& commandLine)
{
	return TestSupport::runCommand("env -u TALVENOR_LOG_LEVEL sh -c '" + String::replaceAllCopy(commandLine, "'", "'\\''") + "'");
}

const std::string kTalvenor = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor";

std::string runPlugins()
{
	return " --plugins " + std::string(TALVENOR_BINARY_DIR) + "/test-run-plugins";
}

std::string plugins()
{
	return " --plugins " + std::string(TALVENOR_PLUGIN_DIR);
}


// The number of points of the only object of a data file; -1 when it cannot be read.
long pointsIn(const fs::path& path)
{
	auto loaded = TalvenorFile::loadFromFile(path.string());
	if (!loaded || loaded->data.size() != 1)
		return -1;
	auto* cloud = dynamic_cast<PointCloud*>(loaded->data[0]);
	return cloud ? static_cast<long>(cloud->points().size()) : -1;
}

// A small image to show in a slice view.
void writeImage(const fs::path& path)
{
	ImageDescriptor descriptor(PixelFloat, 8, 8, 1, 1);
	std::unique_ptr<MemImage> mem = MemImage::create(descriptor);
	for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
		mem->setElement(e, double(e));
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
	NiftiIoAlgorithm writer(&set);
	writer.setLocation(path.string());
	writer.compute();
	ASSERT_EQ(writer.status(), Algorithm::Success);
}

}

TEST(OutputFilesCommandLine, ADeviceOrAFifoInPlaceOfAnOutputIsNeverReplaced)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path image = root / "image.nii";
	writeImage(image);
	std::vector<fs::path> nodes;
	for (const char* name : {"fifo.tvf", "fifo.png"})
	{
		ASSERT_EQ(::mkfifo((root / name).c_str(), 0644), 0);
		nodes.push_back(root / name);
	}
	// The numbers of the null device, in the test's own folder.
	for (const char* name : {"device.tvf", "device.png"})
		if (::geteuid() == 0 && ::mknod((root / name).c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
			nodes.push_back(root / name);

	for (const fs::path& node : nodes)
	{
		const fs::file_type type = fs::symlink_status(node).type();
		const bool picture = node.extension() == ".png";
		const RunResult run = runCommand(kTalvenor + (picture ? " show " + image.string() : " run Test.MakePoints") + " --output " + node.string() +
			(picture ? plugins() : runPlugins()));
		EXPECT_EQ(run.exitCode, 1) << node << "\n" << run.output;
		EXPECT_NE(run.output.find("talvenor: cannot write '" + node.string() + "'"), std::string::npos) << run.output;
		EXPECT_NE(run.output.find("'" + node.string() + "': it is not a regular file"), std::string::npos) << run.output;
		EXPECT_EQ(fs::symlink_status(node).type(), type) << node;
	}
	EXPECT_EQ(TestSupport::namesIn(root).size(), nodes.size() + 1) << "no temporary is left";
}

TEST(OutputFilesCommandLine, ALinkIsWrittenThroughAndTwoRunsAtOnceLeaveOneCompleteFile)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	std::ofstream(root / "real.tvf") << "the old file";
	fs::create_symlink("real.tvf", root / "link.tvf");
	const std::string make = kTalvenor + " run Test.MakePoints --no-gpu" + runPlugins() + " --output " + (root / "link.tvf").string();
	RunResult run = runCommand(make + " --param count=5");
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_EQ(fs::symlink_status(root / "link.tvf").type(), fs::file_type::symlink);
	EXPECT_EQ(pointsIn(root / "real.tvf"), 5);

	for (int round = 0; round < 2; ++round)
	{
		run = runCommand(make + " --param count=200000 >/dev/null & " + make + " --param count=300000 >/dev/null & wait");
		const long points = pointsIn(root / "real.tvf");
		EXPECT_TRUE(points == 200000 || points == 300000) << "round " << round << ": " << points << "\n" << run.output;
	}
	EXPECT_EQ(fs::symlink_status(root / "link.tvf").type(), fs::file_type::symlink);
	EXPECT_EQ(TestSupport::namesIn(root).size(), 2u) << "no temporary is left";
}

// A write that fails says why, in the system's words, and the old file stays.
TEST(OutputFilesCommandLine, AFailedWriteSaysWhy)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path image = root / "image.nii";
	writeImage(image);
	const std::string old = "the old file";
	for (const char* name : {"out.png", "out.tvf"})
	{
		const fs::path target = root / name;
		std::ofstream(target) << old;
		const bool picture = target.extension() == ".png";
		// No byte may be written to a file; a write past the limit fails instead of ending the
		// program, which does not leave that to its caller.
		const RunResult run = runCommand("ulimit -f 0; " + kTalvenor + (picture ? " show " + image.string() : " run Test.MakePoints") +
			" --output " + target.string() + (picture ? plugins() : runPlugins()));
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find("'" + target.string() + "'"), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(std::strerror(EFBIG)), std::string::npos) << run.output;
		EXPECT_EQ(TestSupport::fileBytes(target), old);
	}
	EXPECT_EQ(TestSupport::namesIn(root).size(), 3u) << "no temporary is left";
}

// An interrupt during a zip import removes its half-extracted folder, keeps the old output, and
// ends the run by the signal. The import is held up by its own messages: the test reads standard
// error only until the import has begun, and the pipe then fills.
TEST(OutputFilesCommandLine, AnInterruptedImportLeavesNothingBehind)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	fs::create_directory(root / "tmp");
	std::vector<TestSupport::RawEntry> archive = {
		{"metadata.json", R"({"version": "1.0", "name": "Many files", "serializationID": "talvenor.GenericASC", "asOrder": ["S"]})"},
		{"S/metadata.json",
			R"({"matrixToWorld": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0], )"
			R"("serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": "S"}}, "Meshes": {}, "Images": {}})"},
	};
	// Each is named in a message of its own, together far more than a pipe holds.
	for (int i = 0; i < 2000; ++i)
		archive.push_back({"S/not-read-" + std::to_string(i) + ".txt", "x"});
	std::ofstream(root / "many.zip", std::ios::binary) << TestSupport::buildArchive(archive);

	for (const int signal : {SIGINT, SIGTERM})
	{
		std::ofstream(root / "out.tvf") << "the old file";
		int output[2];
		ASSERT_EQ(::pipe(output), 0);
		const std::string tmp = (root / "tmp").string();
		const std::string input = (root / "many.zip").string();
		const std::string target = (root / "out.tvf").string();
		const std::string pluginFolder = TALVENOR_PLUGIN_DIR;
		std::fflush(nullptr);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
		{
			::dup2(output[1], 1);
			::dup2(output[1], 2);
			::close(output[0]);
			::close(output[1]);
			::setenv("TMPDIR", tmp.c_str(), 1);
			::unsetenv("TALVENOR_LOG_LEVEL");
			// As a program is started from a terminal, whatever ran the tests.
			std::signal(SIGINT, SIG_DFL);
			std::signal(SIGTERM, SIG_DFL);
			::execl(kTalvenor.c_str(), "talvenor", "run", "IO;Anatomy;ASC File", "--input", input.c_str(), "--output", target.c_str(), "--plugins",
				pluginFolder.c_str(), static_cast<char*>(nullptr));
			::_exit(127);
		}
		::close(output[1]);
		std::string seen;
		char buffer[4096];
		while (seen.find("that the import does not read") == std::string::npos)
		{
			const ssize_t n = ::read(output[0], buffer, sizeof(buffer));
			if (n <= 0)
				break;
			seen.append(buffer, static_cast<std::size_t>(n));
		}
		ASSERT_NE(seen.find("that the import does not read"), std::string::npos) << seen;
		EXPECT_EQ(TestSupport::namesIn(root / "tmp").size(), 1u) << "the extraction folder";
		::kill(child, signal);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		::close(output[0]);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
		EXPECT_EQ(TestSupport::namesIn(root / "tmp").size(), 0u) << "the extraction folder is removed";
		EXPECT_EQ(TestSupport::fileBytes(root / "out.tvf"), "the old file");
		EXPECT_EQ(TestSupport::namesIn(root).size(), 3u);
	}
}
