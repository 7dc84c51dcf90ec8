// Images made on the GPU and taken over by host images.
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/GlImage.h"
#include "host/gl/Texture.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace Talvenor {
namespace {

// One context serves all tests of the suite and stays current on the thread that set it up, so
// images made on that thread can get textures.
class GlImageTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_context = GL::Context::create();
		// A failed ASSERT leaves the function, so makeCurrent is not reached through a null
		// pointer.
		ASSERT_TRUE(s_context) << "no OpenGL 4.5 context";
		ASSERT_TRUE(s_context->makeCurrent());
	}
	static void TearDownTestSuite() { s_context.reset(); }
	static std::unique_ptr<GL::Context> s_context;
};

std::unique_ptr<GL::Context> GlImageTest::s_context;

// Every element of the image's CPU memory as a double.
std::vector<double> elements(const SharedImage& image)
{
	std::vector<double> values;
	// Asking for the shared memory makes an image that lives only on the GPU download its
	// elements, so a call to this helper changes what hasMem reports.
	const auto mem = image.sharedMem();
	// The empty result differs from any expected list with elements, so a failed download shows up
	// as a failed comparison.
	if (!mem)
		return values;
	for (std::int64_t i = 0; i < mem->descriptor().numberOfElements(); ++i)
		values.push_back(mem->element(i));
	return values;
}

TEST_F(GlImageTest, StartsAtZeroOrWithItsDataAndLivesOnTheGpuUntilRead)
{
	struct Case
	{
		const char* name;
		PixelType type;
		int channels;
	};
	const Case cases[] = {{"unsigned 8-bit", PixelUByte, 1}, {"float", PixelFloat, 1}, {"signed 16-bit, 3 channels", PixelShort, 3},
						  {"half float, 2 channels", PixelHalfFloat, 2}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ImageDescriptor d(c.type, 5, 4, 3, c.channels);
		d.setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), true);
		const std::int64_t n = d.numberOfElements();

		// A pooled texture of the same format that still holds values of an earlier user.
		{
			// The inner block ends this texture's use before the blank image is made, so the pool
			// can hand the same one out again. Without clearing, its sevens would then appear
			// where zeros are expected.
			auto used = s_context->texture(5, 4, 3, c.type, c.channels);
			auto memory = MemImage::create(d);
			for (std::int64_t i = 0; i < n; ++i)
				memory->setElement(i, 7.0);
			used->upload(memory->data());
		}
		// Kept as a named object so that its texture can be checked before the move hands it over.
		GlImage blank(d, 0);
		ASSERT_TRUE(blank.hasTexture());
		SharedImage zero(std::move(blank));
		EXPECT_TRUE(zero.hasGl());
		EXPECT_TRUE(zero.glIsCurrent());
		// Must come before elements(), which creates the CPU copy.
		EXPECT_FALSE(zero.hasMem()) << "no CPU copy before one is asked for";
		EXPECT_EQ(zero.descriptor(), d);
		EXPECT_EQ(elements(zero), std::vector<double>(static_cast<std::size_t>(n), 0.0));
		EXPECT_TRUE(zero.hasMem());

		auto source = MemImage::create(d);
		// Values stay within 0 to 49, which each of the four pixel types holds exactly.
		for (std::int64_t i = 0; i < n; ++i)
			source->setElement(i, static_cast<double>(i % 50));
		SharedImage filled(GlImage(d, 0, source->data()));
		EXPECT_FALSE(filled.hasMem());
		std::vector<double> expected(static_cast<std::size_t>(n));
		// Read back through the source image, so both sides of the comparison pass through the
		// same element conversion.
		for (std::int64_t i = 0; i < n; ++i)
			expected[static_cast<std::size_t>(i)] = source->element(i);
		EXPECT_EQ(elements(filled), expected);
	}
}

TEST_F(GlImageTest, FloatImageBySizeAndTypeCode)
{
	std::vector<float> values(6 * 5 * 4);
	// Gives 120 different values, -10 to 109, so a shifted or swapped element is noticed.
	std::iota(values.begin(), values.end(), -10.0f);
	SharedImage image(GlImage(5126, 6, 5, 4, 1, 0, values.data()));
	EXPECT_EQ(image.descriptor().pixelType, PixelFloat);
	EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(6, 5, 4));
	EXPECT_EQ(image.descriptor().channels, 1);
	// This constructor is given no spacing, and the descriptor then has 1 along each axis.
	EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d::Ones());
	ASSERT_TRUE(image.hasGl());
	const auto mem = image.sharedMem();
	ASSERT_TRUE(mem);
	EXPECT_TRUE(std::equal(values.begin(), values.end(), mem->typed<float>()->pointer()));

	// CPU writes make the GPU copy stale; it takes them again when refreshed.
	mem->typed<float>()->pointer()[3] = 99.0f;
	// The write above went through a raw pointer, so the image has to be told that its CPU memory
	// changed.
	image.setDirtyMem();
	EXPECT_FALSE(image.glIsCurrent());
	EXPECT_TRUE(image.refreshGlCopy());
	std::vector<float> back(values.size());
	// Downloads from the texture itself, not through the image's CPU memory, which holds 99 at
	// index 3 whether or not the refresh worked.
	static_cast<const GL::TextureCopy&>(*image.glCopy()).texture()->download(back.data());
	EXPECT_EQ(back[3], 99.0f);
}

// Each case denies the image a texture for a different reason; construction must still succeed,
// with zeros or the given data held in CPU memory.
TEST_F(GlImageTest, WithoutATextureTheElementsStayInCpuMemory)
{
	struct Case
	{
		const char* name;
		ImageDescriptor descriptor;
		bool otherThread;
	};
	const Case cases[] = {
		{"no context on the thread", ImageDescriptor(PixelUByte, 4, 3, 2), true},
		{"a type no texture holds", ImageDescriptor(PixelDouble, 4, 3, 2), false},
		{"larger than any texture", ImageDescriptor(PixelUByte, 1, 1, 100000), false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::int64_t n = c.descriptor.numberOfElements();
		auto source = MemImage::create(c.descriptor);
		// Values run from 1 to 9 and are never 0, so a filled image cannot be mistaken for a blank
		// one.
		for (std::int64_t i = 0; i < n; ++i)
			source->setElement(i, static_cast<double>(i % 9 + 1));
		std::unique_ptr<SharedImage> blank, filled;
		// The images are built inside a callable so that the same code can run on either thread.
		// Capturing by reference is fine because the thread is joined before the locals are used
		// again.
		auto make = [&] {
			blank = std::make_unique<SharedImage>(GlImage(c.descriptor, 0));
			filled = std::make_unique<SharedImage>(GlImage(c.descriptor, 0, source->data()));
		};
		// A context is current per thread, so the new thread has none although the suite's context
		// still exists.
		if (c.otherThread)
			std::thread(make).join();
		else
			make();
		EXPECT_FALSE(blank->hasGl());
		// Stops the test here if there is no memory, since the comparisons below read from it.
		ASSERT_TRUE(blank->hasMem());
		EXPECT_EQ(blank->descriptor(), c.descriptor);
		EXPECT_EQ(elements(*blank), std::vector<double>(static_cast<std::size_t>(n), 0.0));
		ASSERT_TRUE(filled->hasMem());
		for (std::int64_t i = 0; i < n; ++i)
			EXPECT_EQ(filled->mem()->element(i), source->element(i));
	}
}

TEST_F(GlImageTest, RefusesWhatItCannotMake)
{
	ImageDescriptor noSize(PixelFloat, 0, 4, 4);
	ImageDescriptor fine(PixelFloat, 2, 2, 2);
	struct Case
	{
		const char* name;
		ImageDescriptor descriptor;
		int options;
	};
	// A size of 0 along one axis leaves no voxels; the second case has a good descriptor, so only
	// its options value 3 can cause the refusal.
	for (const Case& c : {Case{"no voxels", noSize, 0}, Case{"unknown options", fine, 3}})
	{
		SCOPED_TRACE(c.name);
		// A new sink for each case, so the count of 1 below belongs to that case alone.
		Log::CaptureSink sink;
		GlImage image(c.descriptor, c.options);
		EXPECT_FALSE(image.isValid());
		EXPECT_EQ(sink.count(Log::Error), 1);
		// Taking over an invalid image is allowed and yields an image with neither a GPU copy nor
		// CPU memory.
		SharedImage shared(std::move(image));
		EXPECT_FALSE(shared.hasGl());
		EXPECT_FALSE(shared.hasMem());
	}
}

}
}
