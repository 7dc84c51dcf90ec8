// What the host application does to the files it writes: never a device, a FIFO or a
// write-protected file in their place, through symbolic links, names up to the limit of a name,
// one complete file when two runs write it at once, the system's reason when a write fails, and
// nothing left behind when a run is interrupted.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/Files.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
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

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Talvenor;
using namespace PluginTest;
namespace fs = std::filesystem;

namespace {

const std::string kTalvenor = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor";

// Every signal whose default action ends a process and that comes from outside it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGXFSZ, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

// In a forked child before it runs the program: as a program is started from a terminal,
// whatever ran the tests, every ending signal with its default action and none blocked.
void startAsFromATerminal()
{
	for (const int each : kEndingSignals)
		std::signal(each, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A zip archive of a collection with one structure "S" whose folder holds `files` besides its
// metadata.
void writeOneStructureArchive(const fs::path& path, const std::vector<TestSupport::RawEntry>& files)
{
	std::vector<TestSupport::RawEntry> archive = {
		{"metadata.json", R"({"version": "1.0", "name": "Many files", "serializationID": "talvenor.GenericASC", "asOrder": ["S"]})"},
		{"S/metadata.json",
			R"({"matrixToWorld": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0], )"
			R"("serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": "S"}}, "Meshes": {}, "Images": {}})"},
	};
	archive.insert(archive.end(), files.begin(), files.end());
	std::ofstream(path, std::ios::binary) << TestSupport::buildArchive(archive);
}

// Many files that the import does not read, named in one warning.
void writeManyFilesArchive(const fs::path& path)
{
	std::vector<TestSupport::RawEntry> files;
	for (int i = 0; i < 2000; ++i)
		files.push_back({"S/not-read-" + std::to_string(i) + ".txt", "x"});
	writeOneStructureArchive(path, files);
}

// Many images, which the import extracts into a folder of its own one by one before it reads them.
void writeManyImagesArchive(const fs::path& path)
{
	std::vector<TestSupport::RawEntry> files;
	const std::string bytes(2048, 'x');
	for (int i = 0; i < 4000; ++i)
		files.push_back({"S/image-" + std::to_string(i) + ".nii", bytes});
	writeOneStructureArchive(path, files);
}

// Reads from the descriptor until `text` has come, or the writer has closed it; what came.
std::string readUntil(int descriptor, const std::string& text)
{
	std::string seen;
	char buffer[4096];
	while (seen.find(text) == std::string::npos)
	{
		const ssize_t n = ::read(descriptor, buffer, sizeof(buffer));
		if (n <= 0)
			break;
		seen.append(buffer, static_cast<std::size_t>(n));
	}
	return seen;
}


// The number of points of the only object of a data file; -1 when it cannot be read.
long pointCountIn(const fs::path& path)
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

// A collection of one structure with a mesh of that many triangles over scattered points, saved as a
// host data file. Scattered points deflate slowly: a few hundred thousand triangles keep the zip
// export writing its archive for a good part of a second.
void saveScatteredCollection(const fs::path& path, int triangles)
{
	TestSupport::registerPersistence();
	GenericASC collection;
	auto structure = std::make_unique<GenericAnatomicalStructure>("L1");
	auto mesh = std::make_unique<Mesh>();
	std::uint32_t state = 12345;
	const auto next = [&state] {
		state = state * 1664525u + 1013904223u;
		return double(state >> 8) / double(1 << 24) * 100.0;
	};
	for (int i = 0; i < triangles + 2; ++i)
		mesh->addVertex({next(), next(), next()});
	for (int i = 0; i < triangles; ++i)
		mesh->addFace({i, i + 1, i + 2});
	structure->meshes().set("L1.Body", std::move(mesh));
	collection.addAnatomicalStructure(std::move(structure));
	DataList list;
	list.add(&collection);
	ASSERT_TRUE(TalvenorFile::saveToFile(path.string(), nullptr, list));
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
			(picture ? kAnatomyPlugins : kTestRunPlugins));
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
	const std::string make = kTalvenor + " run Test.MakePoints --no-gpu" + kTestRunPlugins + " --output " + (root / "link.tvf").string();
	RunResult run = runCommand(make + " --param count=5");
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_EQ(fs::symlink_status(root / "link.tvf").type(), fs::file_type::symlink);
	EXPECT_EQ(pointCountIn(root / "real.tvf"), 5);

	for (int round = 0; round < 2; ++round)
	{
		run = runCommand(make + " --param count=200000 >/dev/null & " + make + " --param count=300000 >/dev/null & wait");
		const long points = pointCountIn(root / "real.tvf");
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
			" --output " + target.string() + (picture ? kAnatomyPlugins : kTestRunPlugins));
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find("'" + target.string() + "'"), std::string::npos) << run.output;
		EXPECT_NE(run.output.find(std::strerror(EFBIG)), std::string::npos) << run.output;
		EXPECT_EQ(TestSupport::fileBytes(target), old);
	}
	EXPECT_EQ(TestSupport::namesIn(root).size(), 3u) << "no temporary is left";
}

// An interrupt during a zip import removes its half-extracted folder, keeps the old output, and
// ends the run by the signal; so does any other signal that ends a process (one sent for a
// program's own purposes, a timer's, a closed pipe's sent by another process). The signal comes
// once the folder holds the first of the thousands of images the import extracts.
TEST(OutputFilesCommandLine, AnInterruptedImportLeavesNothingBehind)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	fs::create_directory(root / "tmp");
	writeManyImagesArchive(root / "many.zip");

	for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGPIPE})
	{
		SCOPED_TRACE(signal);
		std::ofstream(root / "out.tvf") << "the old file";
		const std::string tmp = (root / "tmp").string();
		const std::string input = (root / "many.zip").string();
		const std::string target = (root / "out.tvf").string();
		const std::string pluginFolder = TALVENOR_PLUGIN_DIR;
		std::fflush(nullptr);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
		{
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(null, 1);
			::dup2(null, 2);
			::setenv("TMPDIR", tmp.c_str(), 1);
			startAsFromATerminal();
			::execl(kTalvenor.c_str(), "talvenor", "run", "IO;Anatomy;ASC File", "--input", input.c_str(), "--output", target.c_str(), "--plugins",
				pluginFolder.c_str(), static_cast<char*>(nullptr));
			::_exit(127);
		}
		// The extraction folder, once it holds files.
		std::vector<std::string> extracting;
		for (int wait = 0; wait < 20000 && extracting.empty(); ++wait)
		{
			for (const std::string& name : TestSupport::namesIn(root / "tmp"))
			{
				std::error_code ec;
				if (fs::exists(root / "tmp" / name / "S", ec))
					extracting.push_back(name);
			}
			if (extracting.empty())
				::usleep(500);
		}
		EXPECT_EQ(extracting.size(), 1u) << "the extraction folder";
		::kill(child, signal);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
		EXPECT_EQ(TestSupport::namesIn(root / "tmp").size(), 0u) << "the extraction folder is removed";
		EXPECT_EQ(TestSupport::fileBytes(root / "out.tvf"), "the old file");
		EXPECT_EQ(TestSupport::namesIn(root).size(), 3u);
	}
}

// A closed pipe never ends a run halfway. A log whose reader goes away (`2>&1 >/dev/null | head`)
// goes quiet and the run finishes: the output is written whole and the run exits as it would have;
// the same when the report shares that pipe (`2>&1 | head`). A report on a pipe of its own that
// nobody reads ends the run by SIGPIPE before the output is written, which keeps its old bytes.
// Nothing is left behind either way.
TEST(OutputFilesCommandLine, AClosedPipeEndsNoRunHalfway)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path tmp = root / "tmp";
	fs::create_directory(tmp);
	writeManyFilesArchive(root / "many.zip");
	TestSupport::registerPersistence();
	const std::string location = "location=" + (root / "many.zip").string();
	const std::string target = (root / "out.tvf").string();
	const std::string pluginFolder = TALVENOR_PLUGIN_DIR;
	struct Case
	{
		const char* name;
		bool reportOnPipe;
		bool logOnPipe;
	};
	for (const Case c : {Case{"log", false, true}, Case{"log and report", true, true}, Case{"report", true, false}})
	{
		SCOPED_TRACE(c.name);
		std::ofstream(target) << "the old file";
		int output[2];
		ASSERT_EQ(::pipe(output), 0);
		// A report nobody ever reads: the pipe is closed before the run writes to it.
		if (!c.logOnPipe)
			::close(output[0]);
		std::fflush(nullptr);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
		{
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(c.reportOnPipe ? output[1] : null, 1);
			::dup2(c.logOnPipe ? output[1] : null, 2);
			if (c.logOnPipe)
				::close(output[0]);
			::close(output[1]);
			::setenv("TMPDIR", tmp.c_str(), 1);
			::unsetenv("TALVENOR_LOG_LEVEL");
			startAsFromATerminal();
			::execl(kTalvenor.c_str(), "talvenor", "run", "IO;Anatomy;ASC File", "--param", location.c_str(), "--output", target.c_str(), "--plugins",
				pluginFolder.c_str(), static_cast<char*>(nullptr));
			::_exit(127);
		}
		::close(output[1]);
		if (c.logOnPipe)
		{
			// Like `head`: reads the first messages, then goes away while the import still logs.
			const std::string seen = readUntil(output[0], "that the import does not read");
			EXPECT_NE(seen.find("that the import does not read"), std::string::npos) << seen;
			::close(output[0]);
		}
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		if (c.logOnPipe)
		{
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
			EXPECT_NE(TestSupport::fileBytes(target), "the old file");
			auto loaded = TalvenorFile::loadFromFile(target);
			ASSERT_TRUE(loaded);
			EXPECT_EQ(loaded->data.size(), 1);
		}
		else
		{
			EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
			EXPECT_EQ(TestSupport::fileBytes(target), "the old file");
		}
		EXPECT_EQ(TestSupport::namesIn(tmp), std::vector<std::string>{}) << "the extraction folder is removed";
		EXPECT_EQ(TestSupport::namesIn(root), (std::vector<std::string>{"many.zip", "out.tvf", "tmp"})) << "no temporary beside the output";
	}
}

// Every writer refuses an output the user may not write, or that nobody may (mode 444; refused for
// root as well, who could write it), and writes an output whose name is near the limit of a name.
TEST(OutputFilesCommandLine, AWriteProtectedOutputIsRefusedAndALongNameIsWritten)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path image = root / "image.nii";
	writeImage(image);
	const fs::path collection = root / "small.tvf";
	saveScatteredCollection(collection, 4);
	struct Case
	{
		std::string extension;
		std::string command;
	};
	const Case cases[] = {
		{"tvf", " run Test.MakePoints" + kTestRunPlugins},
		{"png", " show " + image.string() + kAnatomyPlugins},
		{"zip", " run 'IO;Anatomy;ASC File' --input " + collection.string() + kAnatomyPlugins},
	};
	const std::string old = "the old file";
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.extension);
		const fs::path target = root / ("protected." + c.extension);
		std::ofstream(target) << old;
		ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
		RunResult run = runCommand(kTalvenor + c.command + " --output " + target.string());
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find("'" + target.string() + "': it is write-protected"), std::string::npos) << run.output;
		EXPECT_EQ(TestSupport::fileBytes(target), old);

		const std::string name = std::string(250 - c.extension.size() - 1, 'n') + "." + c.extension;
		run = runCommand(kTalvenor + c.command + " --output " + (root / name).string());
		EXPECT_EQ(run.exitCode, 0) << run.output;
		EXPECT_GT(fs::file_size(root / name), 0u);
		fs::remove(root / name);
		fs::remove(target);
	}
	EXPECT_EQ(TestSupport::namesIn(root), (std::vector<std::string>{"image.nii", "small.tvf"})) << "no temporary is left";
}

// An interrupt while the zip export writes its archive, by any of the signals that end a run
// (SIGINT, SIGTERM, SIGHUP when the terminal closes, SIGQUIT, SIGXCPU of a CPU time limit, the
// timers' SIGVTALRM and SIGPROF, SIGUSR2, SIGXFSZ sent by another process), removes the archive's
// temporary and the export's staging folder, keeps the old archive, and ends the run by the
// signal, without a core file. The test
// sends the signal as soon as the archive's temporary appears beside it: the export then still
// has megabytes to deflate. A run that ends, well or not, leaves no staging folder either.
TEST(OutputFilesCommandLine, AnInterruptedZipExportLeavesNothingBehind)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path tmp = root / "tmp";
	const fs::path out = root / "out";
	fs::create_directory(tmp);
	fs::create_directory(out);
	const fs::path input = root / "big.tvf";
	saveScatteredCollection(input, 150000);
	const fs::path target = out / "x.zip";
	const std::string old = "the old archive";
	const std::string pluginFolder = TALVENOR_PLUGIN_DIR;

	for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR2, SIGXFSZ})
	{
		SCOPED_TRACE(signal);
		std::ofstream(target) << old;
		const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
		ASSERT_GE(watch, 0);
		ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
		std::fflush(nullptr);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0)
		{
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(null, 1);
			::dup2(null, 2);
			::setenv("TMPDIR", tmp.c_str(), 1);
			::unsetenv("TALVENOR_LOG_LEVEL");
			startAsFromATerminal();
			::execl(kTalvenor.c_str(), "talvenor", "run", "IO;Anatomy;ASC File", "--input", input.c_str(), "--output", target.c_str(), "--plugins",
				pluginFolder.c_str(), static_cast<char*>(nullptr));
			::_exit(127);
		}
		// Waits for the archive's temporary, at most half a minute, or until the run ends.
		bool writing = false;
		int status = 0;
		bool ended = false;
		for (int wait = 0; wait < 300 && !writing && !ended; ++wait)
		{
			pollfd ready{watch, POLLIN, 0};
			if (::poll(&ready, 1, 100) > 0)
			{
				alignas(inotify_event) char events[4096];
				const ssize_t n = ::read(watch, events, sizeof(events));
				for (ssize_t at = 0; at < n;)
				{
					const auto* event = reinterpret_cast<const inotify_event*>(events + at);
					if (event->len > 0 && std::string(event->name).find("x.zip.part-") == 0)
						writing = true;
					at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
				}
			}
			ended = !writing && ::waitpid(child, &status, WNOHANG) == child;
		}
		::close(watch);
		if (writing)
		{
			const std::vector<std::string> staging = TestSupport::namesIn(tmp);
			EXPECT_TRUE(staging.size() == 1 && staging[0].rfind("talvenor-zip-export-", 0) == 0) << "the staging folder";
			::kill(child, signal);
		}
		else if (!ended)
			::kill(child, SIGKILL);
		if (!ended)
		{
			ASSERT_EQ(::waitpid(child, &status, 0), child);
		}
		ASSERT_TRUE(writing) << "the archive's temporary did not appear; status " << status;
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
		EXPECT_FALSE(WCOREDUMP(status));
		EXPECT_EQ(TestSupport::namesIn(out), std::vector<std::string>{"x.zip"}) << "no temporary beside the archive";
		EXPECT_EQ(TestSupport::fileBytes(target), old);
		EXPECT_EQ(TestSupport::namesIn(tmp), std::vector<std::string>{}) << "the staging folder is removed";
	}

	// Written whole, and refused: neither leaves a staging folder.
	const std::string command = "TMPDIR=" + tmp.string() + " " + kTalvenor + " run 'IO;Anatomy;ASC File' --input " + input.string() + kAnatomyPlugins +
		" --output ";
	RunResult run = runCommand(command + target.string());
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(TestSupport::fileBytes(target), old);
	ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
	run = runCommand(command + target.string());
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_EQ(TestSupport::namesIn(out), std::vector<std::string>{"x.zip"});
	EXPECT_EQ(TestSupport::namesIn(tmp), std::vector<std::string>{});
}

// An output is never a file that the run reads through a parameter: a file parameter's file, a file
// of a folder parameter's folder that its reader reads (the shape model reads the data files at the
// top of its folder). Named by a symbolic link, a hard link, a path through "..", or reached through
// a link in the folder, it is the same file, refused before the run (exit 2) and left as it was. A
// file of the folder that the run does not read is written.
TEST(OutputFilesCommandLine, AnOutputIsNoFileTheRunReadsThroughAParameter)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path inputs = root / "inputs";
	fs::create_directory(inputs);
	saveScatteredCollection(root / "mean.tvf", 4);
	for (int i = 0; i < 6; ++i)
		saveScatteredCollection(inputs / ("in" + std::to_string(i) + ".tvf"), 4);
	fs::create_symlink(inputs / "in0.tvf", root / "link.tvf");
	fs::create_hard_link(inputs / "in1.tvf", root / "hard.tvf");
	fs::copy_file(inputs / "in2.tvf", root / "outside.tvf");
	fs::create_symlink(root / "outside.tvf", inputs / "in6.tvf");
	// A model written below the folder before, and a data file at its top that leads to another.
	fs::create_directory(inputs / "results");
	fs::create_directory(inputs / "other");
	std::ofstream(inputs / "results" / "m.tvf") << "an earlier model";
	std::ofstream(inputs / "other" / "read.tvf") << "read through a link";
	fs::create_symlink(inputs / "other" / "read.tvf", inputs / "in7.tvf");
	const std::string read = TestSupport::fileBytes(inputs / "in0.tvf");
	const std::string shapeModel = "run 'Anatomy;Generate Linear Shape model' --input " + (root / "mean.tvf").string() +
		" --param inputDirectory=" + inputs.string() + " --param numPCAValues=2 --param numInputs=6" + kAnatomyPlugins + " --output ";
	const std::string countBytes = "run Test.CountBytes --param source=" + (inputs / "in0.tvf").string() + kTestRunPlugins + " --output ";
	struct Case
	{
		std::string command;
		fs::path output;
		fs::path replaced;
		std::string why;
	};
	const std::string ofDirectory = "' in the folder '" + inputs.string() + "' of the parameter 'inputDirectory'";
	const Case cases[] = {
		{shapeModel, inputs / "in0.tvf", inputs / "in0.tvf", "it is the file '" + (inputs / "in0.tvf").string() + ofDirectory},
		{shapeModel, root / "link.tvf", inputs / "in0.tvf", "it is the file '" + (inputs / "in0.tvf").string() + ofDirectory},
		{shapeModel, inputs / ".." / "inputs" / "in3.tvf", inputs / "in3.tvf", "it is the file '" + (inputs / "in3.tvf").string() + ofDirectory},
		{shapeModel, root / "hard.tvf", inputs / "in1.tvf", "it is the file '" + (inputs / "in1.tvf").string() + ofDirectory},
		{shapeModel, root / "outside.tvf", root / "outside.tvf", "it is the file '" + (inputs / "in6.tvf").string() + ofDirectory},
		{shapeModel, inputs / "other" / "read.tvf", inputs / "other" / "read.tvf", "it is the file '" + (inputs / "in7.tvf").string() + ofDirectory},
		{countBytes, inputs / "in0.tvf", inputs / "in0.tvf", "it is the file '" + (inputs / "in0.tvf").string() + "' of the parameter 'source'"},
		{countBytes, root / "link.tvf", inputs / "in0.tvf", "it is the file '" + (inputs / "in0.tvf").string() + "' of the parameter 'source'"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.command + c.output.string());
		const std::string before = TestSupport::fileBytes(c.replaced);
		const RunResult run = runCommand(kTalvenor + " " + c.command + c.output.string());
		EXPECT_EQ(run.exitCode, 2) << run.output;
		EXPECT_NE(run.output.find("talvenor: cannot write '" + c.output.string() + "': " + c.why + "; give the output another name"), std::string::npos)
			<< run.output;
		EXPECT_EQ(TestSupport::fileBytes(c.replaced), before);
	}
	EXPECT_EQ(TestSupport::fileBytes(inputs / "in0.tvf"), read);

	// A file the run does not read is written.
	const RunResult run = runCommand(kTalvenor + " " + countBytes + (root / "bytes.tvf").string());
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_EQ(pointCountIn(root / "bytes.tvf"), static_cast<long>(read.size()));

	// Nor does the shape model read what lies below the top of its folder: the model is written
	// again where it was written before. (The run then fails on these inputs, which the
	// registration cannot deform, and leaves the old model as it was.)
	const RunResult again = runCommand(kTalvenor + " " + shapeModel + (inputs / "results" / "m.tvf").string());
	EXPECT_EQ(again.exitCode, 1) << again.output;
	EXPECT_EQ(again.output.find("cannot write"), std::string::npos) << again.output;
	EXPECT_NE(again.output.find("Skipping input " + (inputs / "in0.tvf").string()), std::string::npos) << "the run began\n" << again.output;
	EXPECT_EQ(TestSupport::fileBytes(inputs / "results" / "m.tvf"), "an earlier model");
}

// A zip export that passes the file size limit fails whole with the system's reason, wherever the
// limit stops it (its staging folder or its archive): the old archive stays, and neither the
// staging folder nor the archive's temporary is left.
TEST(OutputFilesCommandLine, AZipExportPastTheFileSizeLimitFailsWhole)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path tmp = root / "tmp";
	fs::create_directory(tmp);
	saveScatteredCollection(root / "in.tvf", 2000);
	const fs::path target = root / "x.zip";
	// In blocks of 512 bytes: no byte, or a little of the staged mesh.
	for (const char* blocks : {"0", "40"})
	{
		SCOPED_TRACE(blocks);
		std::ofstream(target) << "the old archive";
		const RunResult run = runCommand("ulimit -f " + std::string(blocks) + "; TMPDIR=" + tmp.string() + " " + kTalvenor +
			" run 'IO;Anatomy;ASC File' --input " + (root / "in.tvf").string() + kAnatomyPlugins + " --output " + target.string());
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_NE(run.output.find(std::strerror(EFBIG)), std::string::npos) << run.output;
		EXPECT_EQ(TestSupport::fileBytes(target), "the old archive");
		EXPECT_EQ(TestSupport::namesIn(root), (std::vector<std::string>{"in.tvf", "tmp", "x.zip"}));
		EXPECT_EQ(TestSupport::namesIn(tmp), std::vector<std::string>{});
	}
}
