// The host application's show draws a slice of a large image within a small multiple of the
// image's own size: a 2048 x 2048 float NIfTI (16 MB of voxels), once six vertices a pixel and
// 2.8 GB, is drawn by a child whose peak resident memory stays under a gigabyte.
#include "host/core/Algorithm.h"
#include "host/core/Filesystem.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>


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

	const TestSupport::ProgramRun run = TestSupport::runProgram({std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor", "show", image.string(), "--view",
																	 "slice", "--output", picture.string(), "--plugins", TALVENOR_PLUGIN_DIR},
		{}, true);
	EXPECT_EQ(run.exitCode, 0);
	EXPECT_GT(fs::file_size(picture), 0u);
	const double megabytes = run.peakMegabytes;
	EXPECT_LT(megabytes, 1024.0) << "peak resident memory of talvenor show";
	std::printf("peak resident memory of talvenor show on a 2048 x 2048 image: %.0f MB\n", megabytes);
}
