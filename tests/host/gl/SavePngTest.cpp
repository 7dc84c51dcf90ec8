// A picture replaces its file whole, never a device or a FIFO, writes through a symbolic link,
// and says why it could not be written.
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/gl/GlView.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace Talvenor;
namespace fs = std::filesystem;

namespace {

// Saves single-shade pictures as PNG files into a temporary folder and checks both what the call
// reports and what is left on disk. One test offers targets that must be refused and compares the
// returned text, the logged line and the target's file type before and after. The other saves
// through a link, first alone and then from two threads, and compares bytes with reference saves.
// Both count the names left in the folder.
GlPicture picture(int width, int height, std::uint8_t shade)
{
	GlPicture p;
	p.width = width;
	p.height = height;
	// The cast comes first so that the whole product is worked out in std::size_t: 8 x 8 gives 256
	// bytes, alpha included.
	p.rgba.assign(static_cast<std::size_t>(width) * height * 4, shade);
	return p;
}


}

TEST(SavePng, NeverReplacesADeviceOrAFifoAndSaysWhyAWriteFailed)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const GlPicture small = picture(8, 8, 40);
	const fs::path fifo = root / "fifo.png";
	const fs::path device = root / "device.png";
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
	// The unnamed stream closes at the end of the statement, so the file exists before a case uses
	// it as a parent folder.
	std::ofstream(root / "plain") << "a file where a folder should be";
	struct Case
	{
		fs::path path;
		std::string error;
	};
	std::vector<Case> cases = {
		{fifo, "it is not a regular file"},
		{root, "it is a folder"},
		{root / "missing" / "x.png", std::strerror(ENOENT)},
		{root / "plain" / "x.png", std::strerror(ENOTDIR)},
	};
	// The numbers of the null device, in the test's own folder.
	if (::geteuid() == 0 && ::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
		cases.push_back({device, "it is not a regular file"});
	for (const Case& c : cases)
	{
		// A path that does not exist gives not_found here instead of throwing, so for the two
		// unreachable targets the later comparison shows that nothing was created.
		const fs::file_type type = fs::symlink_status(c.path).type();
		std::string error;
		Log::CaptureSink sink;
		EXPECT_FALSE(small.savePng(c.path.string(), &error)) << c.path;
		EXPECT_EQ(error, c.error) << c.path;
		EXPECT_TRUE(sink.contains(Log::Error, "GL", "Cannot write the picture '" + c.path.string() + "': " + c.error)) << c.path;
		EXPECT_EQ(fs::symlink_status(c.path).type(), type) << c.path;
	}
	// The FIFO and "plain" make two names; the fifth case exists only if the device node could be
	// made, which adds a third.
	EXPECT_EQ(TestSupport::namesIn(root).size(), cases.size() == 5 ? 3u : 2u) << "no temporary is left";
	std::string error;
	EXPECT_FALSE(GlPicture().savePng((root / "empty.png").string(), &error));
	EXPECT_EQ(error, "the picture is empty");
}

TEST(SavePng, WritesThroughALinkAndTwoSavesAtOnceLeaveOneWholePicture)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	// Different sizes and shades keep the two encodings apart, so a mixture of both would match
	// neither.
	const GlPicture pictures[2] = {picture(200, 100, 10), picture(300, 300, 200)};
	std::string expected[2];
	for (int i = 0; i < 2; ++i)
	{
		const fs::path reference = root / ("reference" + std::to_string(i) + ".png");
		ASSERT_TRUE(pictures[i].savePng(reference.string()));
		expected[i] = TestSupport::fileBytes(reference);
		// The references must go, or the final count of two names would not hold.
		fs::remove(reference);
	}

	std::ofstream(root / "real.png") << "the old picture";
	// The relative target is resolved against the link's own folder, not the working directory.
	fs::create_symlink("real.png", root / "link.png");
	ASSERT_TRUE(pictures[0].savePng((root / "link.png").string()));
	EXPECT_EQ(fs::symlink_status(root / "link.png").type(), fs::file_type::symlink);
	EXPECT_EQ(TestSupport::fileBytes(root / "real.png"), expected[0]);

	for (int round = 0; round < 3; ++round)
	{
		// Each thread writes its own element and both are read only after the joins, so the flags
		// need no lock.
		bool saved[2] = {false, false};
		std::thread first([&] { saved[0] = pictures[0].savePng((root / "link.png").string()); });
		std::thread second([&] { saved[1] = pictures[1].savePng((root / "link.png").string()); });
		first.join();
		second.join();
		EXPECT_TRUE(saved[0] && saved[1]);
		const std::string result = TestSupport::fileBytes(root / "real.png");
		// Either thread may finish last, so both results are right.
		EXPECT_TRUE(result == expected[0] || result == expected[1]) << "round " << round;
	}
	EXPECT_EQ(TestSupport::namesIn(root).size(), 2u) << "no temporary is left";
}
