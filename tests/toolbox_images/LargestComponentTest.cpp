// Clearing an image outside the largest connected component of its foreground.
#include "../image_math/ImageMathTestSupport.h"

#include "toolbox/LargestComponent.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"

#include <functional>

namespace Talvenor {
namespace {

using AnatomyPluginUtils::setZeroOutsideOfLargestConnectedComponent;

constexpr int W = 10, H = 8, D = 6;

// Blob A: a 3 x 3 x 3 cube at the origin corner; blob B: a 2 x 2 x 2 cube in the far corner.
bool inA(int x, int y, int z)
{
	return x < 3 && y < 3 && z < 3;
}
// It holds 8 voxels against the 27 of blob A, and the gap from x = 3 to 6 keeps the two from
// touching, so A is the one to be kept.
bool inB(int x, int y, int z)
{
	return x >= 7 && x < 9 && y >= 5 && y < 7 && z >= 3 && z < 5;
}

// Values 5 + index on the blobs chosen, 1 elsewhere (below the threshold 2 of the cases).
std::shared_ptr<SharedImage> blobs(PixelType type, bool withB, double shift = 0.0, double scale = 1.0)
{
	ImageDescriptor d(type, W, H, D);
	d.shift = shift;
	d.scale = scale;
	auto image = std::make_shared<SharedImage>(d);
	for (int z = 0; z < D; ++z)
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				const bool fore = inA(x, y, z) || (withB && inB(x, y, z));
				const double value = fore ? 5.0 + (x + y + z) : 1.0;
				// Values are meant as real values and converted to what the pixel type stores.
				// With shift 3 and scale 4, the value 5 is stored as (5 + 3) · 4 = 32 and the
				// background 1 as 16.
				image->mem()->setElement(d.index(x, y, z), d.valueToStored(value));
			}
	return image;
}

// Undoes the conversion made in blobs, so cases with shift and scale can be compared with the same
// real values as the others.
double valueAt(const SharedImage& image, int x, int y, int z)
{
	const ImageDescriptor& d = image.descriptor();
	return d.storedToValue(image.mem()->element(d.index(x, y, z)));
}

struct Case
{
	const char* name;
	PixelType type;
	bool withB;
	double shift, scale;
};

TEST(LargestComponent, KeepsTheLargestBlob)
{
	ImageMathTest::glContext();
	const std::vector<Case> cases{
		{"one blob, float", PixelFloat, false, 0.0, 1.0},
		{"two blobs, float", PixelFloat, true, 0.0, 1.0},
		{"two blobs, integers", PixelShort, true, 0.0, 1.0},
		{"two blobs, shift and scale", PixelUShort, true, 3.0, 4.0},
	};
	for (const Case& c : cases)
		for (bool gpu : {true, false})
		{
			SCOPED_TRACE(std::string(c.name) + (gpu ? " on the GPU" : " on the CPU"));
			ImageMathTest::GpuSwitch route(gpu);
			// The image is changed in place, so each route needs a fresh one; a reused image would
			// already be cleared, and could still have its GL copy from the GPU run.
			auto image = blobs(c.type, c.withB, c.shift, c.scale);
			ASSERT_TRUE(setZeroOutsideOfLargestConnectedComponent(*image, 2.0));
			// Shows which route was really taken: a GL copy exists after the GPU route and none
			// after the CPU route.
			EXPECT_EQ(image->hasGl(), gpu);
			for (int z = 0; z < D; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						// Blob A must keep its own values and not turn into a mask of ones, while
						// blob B goes to 0 although it too lies above the threshold.
						const double expected = inA(x, y, z) ? 5.0 + (x + y + z) : 0.0;
						ASSERT_EQ(valueAt(*image, x, y, z), expected) << x << " " << y << " " << z;
					}
			// A cleared voxel stores the real value 0: (0 + shift) · scale.
			EXPECT_EQ(image->mem()->element(image->descriptor().index(W - 1, 0, 0)), c.shift * c.scale);
		}
}

TEST(LargestComponent, ThresholdIsTakenAsAFloat)
{
	// 0.1 as a float lies just above the double 0.1: the float threshold makes it background.
	auto image = blobs(PixelFloat, false);
	// In blobs the background is exactly 1, so whatever differs from 1 is the cube. The cube
	// becomes 0.1 as a float and the rest 0.
	for (std::int64_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
		image->mem()->setElement(i, image->mem()->element(i) != 1.0 ? static_cast<float>(0.1) : 0.0f);
	ASSERT_GT(static_cast<double>(static_cast<float>(0.1)), 0.1);
	ImageMathTest::GpuSwitch cpu(false);
	// The voxels equal the float threshold and equality is not foreground, so all is cleared and
	// the call still succeeds. Compared with the double 0.1 the cube would have been kept.
	ASSERT_TRUE(setZeroOutsideOfLargestConnectedComponent(*image, 0.1));
	for (std::int64_t i = 0; i < image->descriptor().numberOfPixels(); ++i)
		ASSERT_EQ(image->mem()->element(i), 0.0);
}

TEST(LargestComponent, OutputOfAnotherShapeChangesNothing)
{
	// Three outputs that are not a set of exactly one image: an empty list, a set of two images
	// and a set of none.
	const std::function<OwningDataList()> outputs[] = {
		[] { return OwningDataList(); },
		[] {
			OwningDataList list;
			auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, W, H, D)));
			set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, W, H, D)));
			list.add(std::move(set));
			return list;
		},
		[] {
			OwningDataList list;
			list.add(std::make_unique<SharedImageSet>());
			return list;
		},
	};
	for (const auto& output : outputs)
	{
		auto image = blobs(PixelFloat, true);
		// The copy is taken before the call because the mask is applied in place.
		const auto before = image->clone();
		const auto version = image->memVersion();
		Log::CaptureSink sink;
		// The output is passed in directly, without running the component search, since this is a
		// way to present shapes of output chosen by the test.
		EXPECT_FALSE(AnatomyPluginUtils::detail::applyComponentMask(*image, output()));
		EXPECT_EQ(sink.count(), 1);
		EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to compute connected components"));
		// An unchanged version shows that the memory was not even marked as modified; the loop
		// below then compares the values themselves.
		EXPECT_EQ(image->memVersion(), version);
		for (std::int64_t i = 0; i < before->descriptor().numberOfPixels(); ++i)
			ASSERT_EQ(image->mem()->element(i), before->mem()->element(i));
	}
	// An image without memory yields no components.
	SharedImage empty(ImageDescriptor(PixelFloat, W, H, D), false);
	Log::CaptureSink sink;
	EXPECT_FALSE(setZeroOutsideOfLargestConnectedComponent(empty, 0.5));
	EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to compute connected components"));
}

}
}
