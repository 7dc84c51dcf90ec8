// Every writer, interrupted at any moment of its work by any of the signals a user or a program
// like timeout sends, once or again, to the process or to its group, whichever thread writes:
// the process ends by the signal, and neither a temporary beside the output nor a folder in the
// temporary folder is left behind; an output that is there is whole.
#include "ASCIoTestSupport.h"

#include "tests/support/Files.h"
#include "tests/support/Icosphere.h"
#include "tests/support/Interrupts.h"

#include "host/core/DataList.h"
#include "host/gl/GlView.h"
#include "host/image/SharedImage.h"
#include "host/io/MeshIoAlgorithm.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace Talvenor;
using namespace ASCIoTest;
namespace fs = std::filesystem;

namespace {

// One whole write of the output at the path; false when it failed.
using Write = std::function<bool(const std::string& path)>;

// Seconds that one write takes, and the size of the file it writes, measured in a child so that
// this process starts no thread of the writers' libraries.
std::pair<double, std::uintmax_t> measure(const Write& write, const std::string& path)
{
	int pipe[2];
	EXPECT_EQ(::pipe(pipe), 0);
	std::fflush(nullptr);
	const pid_t child = ::fork();
	if (child == 0)
	{
		const auto start = std::chrono::steady_clock::now();
		bool ok = true;
		for (int i = 0; i < 3; ++i)
			ok = write(path) && ok;
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 3;
		::_exit(ok && ::write(pipe[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
	}
	::close(pipe[1]);
	double seconds = 0;
	const bool read = ::read(pipe[0], &seconds, sizeof seconds) == sizeof seconds;
	::close(pipe[0]);
	int status = 0;
	::waitpid(child, &status, 0);
	EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer works when left alone";
	std::error_code ec;
	return {seconds, fs::file_size(path, ec)};
}

class InterruptedWritersTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		PersistenceTest::registerPersistence();
		if (const char* previous = std::getenv("TMPDIR"))
			savedTemporary = previous;
		fs::create_directories(temporary);
		fs::create_directories(outputs);
		// The export lays its files out, and the import extracts its images, in here.
		::setenv("TMPDIR", temporary.c_str(), 1);
	}
	void TearDown() override
	{
		if (savedTemporary)
			::setenv("TMPDIR", savedTemporary->c_str(), 1);
		else
			::unsetenv("TMPDIR");
	}

	Filesystem::TemporaryDirectory folder;
	const fs::path temporary = fs::path(folder.path().native()) / "temporary";
	const fs::path outputs = fs::path(folder.path().native()) / "outputs";
	std::optional<std::string> savedTemporary;
};

}

TEST_F(InterruptedWritersTest, NoTemporaryOutlivesASignalAtAnyMoment)
{
	// Small files, many of them: the export makes a file for each and removes them all at its end,
	// the import extracts each image and removes them all at its end, so that a moment drawn at
	// random often falls where a temporary is made or removed.
	GenericASC collection(false);
	for (int i = 0; i < 2; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>("S" + std::to_string(i));
		for (int k = 0; k < 8; ++k)
		{
			structure->meshes().set("m" + std::to_string(k), TestSupport::icosphere(0));
			structure->images().set("ct" + std::to_string(k), PersistenceTest::imageSet(PersistenceTest::rigid(0.0, {0, 0, 1}, {double(k), 0, 0})));
		}
		collection.addAnatomicalStructure(std::move(structure));
	}
	const std::string archive = (fs::path(folder.path().native()) / "collection.zip").string();
	ASSERT_EQ(exportTo(collection, archive), Algorithm::Success);
	std::unique_ptr<Mesh> sphere = TestSupport::icosphere(3);
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 24, 24, 24), true);
	SharedImageSet images(image);
	GlPicture picture;
	picture.width = picture.height = 96;
	picture.rgba.resize(std::size_t(4) * picture.width * picture.height);
	for (std::size_t i = 0; i < picture.rgba.size(); ++i)
		picture.rgba[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);

	struct Writer
	{
		const char* what;
		std::string output;
		Write write;
	};
	const std::vector<Writer> writers = {
		{"data file", "out.tvf", [&](const std::string& path) { return exportTo(collection, path) == Algorithm::Success; }},
		{"zip export", "out.zip", [&](const std::string& path) { return exportTo(collection, path) == Algorithm::Success; }},
		{"zip import", "", [&](const std::string&) { return importFrom(archive).status == Algorithm::Success; }},
		{"NIfTI", "out.nii", [&](const std::string& path) {
			 NiftiIoAlgorithm writer(&images);
			 writer.setLocation(path);
			 writer.compute();
			 return writer.status() == Algorithm::Success;
		 }},
		{"STL", "out.stl", [&](const std::string& path) {
			 MeshIoAlgorithm writer(DataList{sphere.get()});
			 writer.setLocation(path);
			 writer.compute();
			 return writer.status() == Algorithm::Success;
		 }},
		{"PNG", "out.png", [&](const std::string& path) { return picture.savePng(path); }},
	};

	std::mt19937 random(8);
	const int signals[] = {SIGTERM, SIGHUP, SIGINT};
	for (const Writer& writer : writers)
	{
		const std::string path = writer.output.empty() ? "" : (outputs / writer.output).string();
		const auto [seconds, size] = measure(writer.write, path);
		for (int run = 0; run < 9; ++run)
		{
			const int signal = signals[random() % 3];
			const TestSupport::Delivery delivery = TestSupport::kDeliveries[random() % std::size(TestSupport::kDeliveries)];
			const bool otherThread = random() % 2 == 1;
			// Anywhere in the first few writes, their starts and ends included.
			const auto moment = std::chrono::duration<double>(std::uniform_real_distribution<double>(0.0, 4 * seconds)(random));
			SCOPED_TRACE(std::string(writer.what) + ", run " + std::to_string(run) + ": signal " + std::to_string(signal) + " after " +
				std::to_string(moment.count() * 1000) + " ms, delivery " + std::to_string(int(delivery)) + (otherThread ? ", on another thread" : ""));

			// Writes again and again, on the main thread or on another; a write that the cleanup has
			// begun to undo may fail, and the signal ends the process all the same.
			const int status = TestSupport::interruptedRun(
				[&] {
					const auto loop = [&] {
						for (;;)
							writer.write(path);
					};
					if (otherThread)
					{
						std::thread(loop).detach();
						for (;;)
							::pause();
					}
					loop();
				},
				moment, signal, delivery);
			EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;

			EXPECT_TRUE(TestSupport::namesIn(temporary).empty()) << ::testing::PrintToString(TestSupport::namesIn(temporary));
			const std::vector<std::string> left = TestSupport::namesIn(outputs);
			EXPECT_TRUE(left.empty() || left == std::vector<std::string>{writer.output}) << ::testing::PrintToString(left);
			std::error_code ec;
			if (!left.empty())
			{
				EXPECT_EQ(fs::file_size(path, ec), size) << "the output is whole";
			}
			fs::remove_all(temporary, ec);
			fs::create_directories(temporary);
		}
		std::error_code ec;
		fs::remove(path, ec);
	}
}
