// The headless context, the texture pool and the GPU copies of host images.
#include "host/gl/Context.h"
#include "host/gl/Texture.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <thread>

namespace Talvenor::GL {
namespace {

class GlContext : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_context = Context::create();
		ASSERT_TRUE(s_context) << "no OpenGL 4.5 context";
		ASSERT_TRUE(s_context->makeCurrent());
	}
	static void TearDownTestSuite() { s_context.reset(); }
	static std::unique_ptr<Context> s_context;
};

std::unique_ptr<Context> GlContext::s_context;

TEST_F(GlContext, IsCurrentOnlyOnItsThread)
{
	EXPECT_EQ(Context::current(), s_context.get());
	EXPECT_FALSE(s_context->renderer().empty());
	Context* elsewhere = s_context.get();
	std::thread([&] { elsewhere = Context::current(); }).join();
	EXPECT_EQ(elsewhere, nullptr);
	const Availability availability = probe();
	EXPECT_TRUE(availability.available);
	EXPECT_EQ(availability.renderer, s_context->renderer());
}

TEST_F(GlContext, TexturesAreReused)
{
	unsigned first = 0;
	{
		auto texture = s_context->texture(8, 4, 2, PixelFloat, 3);
		first = texture->id();
	}
	auto again = s_context->texture(8, 4, 2, PixelFloat, 3);
	EXPECT_EQ(again->id(), first);
	auto other = s_context->texture(8, 4, 2, PixelUByte, 3);
	EXPECT_NE(other->id(), first);
}

TEST_F(GlContext, ImagesDownloadTheirGpuCopy)
{
	const ImageDescriptor d(PixelShort, 3, 2, 2, 3);
	TypedImage<short> source(d);
	for (int i = 0; i < 36; ++i)
		source.pointer()[i] = static_cast<short>(i * 100 - 1000);
	auto texture = s_context->texture(3, 2, 2, PixelShort, 3);
	texture->upload(source.pointer());

	// An image known only on the GPU gets CPU memory on first use.
	SharedImage gpuOnly(d, false);
	gpuOnly.setGlCopy(std::make_shared<TextureCopy>(texture), true);
	const auto mem = gpuOnly.sharedMem();
	ASSERT_TRUE(mem);
	for (int i = 0; i < 36; ++i)
		EXPECT_EQ(mem->typed<short>()->pointer()[i], source.pointer()[i]);

	// A CPU change makes the GPU copy stale; a GPU change makes the CPU memory stale.
	SharedImage both(d);
	both.setGlCopy(std::make_shared<TextureCopy>(texture), true);
	EXPECT_TRUE(both.glIsCurrent());
	EXPECT_EQ(both.mem()->typed<short>()->pointer()[5], -500);
	both.setDirtyMem();
	EXPECT_FALSE(both.glIsCurrent());
}

}
}
