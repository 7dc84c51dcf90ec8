// The host application's show draws a slice of a large image within a small multiple of the
// image's own size: a 2048 x 2048 float NIfTI (16 MB of voxels), once six vertices a pixel and
// 2.8 GB, is drawn by a child whose peak resident memory stays under a gigabyte.
#include "host/core/Algorithm.h"
#include "host/core/Filesystem.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Talvenor;

namespace fs = std::filesystem;

TEST(ShowLargeSlice, A2048By2048SliceIsShownWithinAGigabyte)
{
	Filesystem::TemporaryDirectory folder;
	const fs::path root = folder.path().native();
	const fs::path image = root / "flat.nii", picture = root / "f.png";
	{
		constexpr int side = 2048;
		ImageDescriptor descriptor(PixelFloat, side, side, 1, 1);
		std::shared_ptr<MemImage> mem = MemImage::create(descriptor);
		ASSERT_NE(mem, nullptr);
		for (std::int64_t e = 0; e < descriptor.numberOfElements(); ++e)
			mem->setElement(e, double(e % 4096));
		SharedImageSet set;
		set.add(std::make_shared<SharedImage>(mem));
		NiftiIoAlgorithm writer(&set);
		writer.setLocation(image.string());
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success);
	}

	// Everything the child needs is made before it starts: it only redirects its output and
	// replaces itself.
	std::vector<std::string> arguments = {std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor", "show", image.string(), "--view", "slice", "--output",
		picture.string(), "--plugins", TALVENOR_PLUGIN_DIR};
	std::vector<char*> argv;
	for (std::string& argument : arguments)
		argv.push_back(argument.data());
	argv.push_back(nullptr);
	const pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0)
	{
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	ASSERT_EQ(wait4(child, &status, 0, &usage), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_GT(fs::file_size(picture), 0u);
	const double megabytes = usage.ru_maxrss / 1024.0;
	EXPECT_LT(megabytes, 1024.0) << "peak resident memory of talvenor show";
	std::printf("peak resident memory of talvenor show on a 2048 x 2048 image: %.0f MB\n", megabytes);
}
