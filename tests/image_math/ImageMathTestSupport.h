// Small images and a GL context for the image-math tests.
#pragma once

#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "image_math/ImageMath.h"
// The toolbox's trees, which several of these tests evaluate too: their kernels come from the
// library.
#include "toolbox/FormulaTrees.h"

#include "../support/GlTestContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

namespace Talvenor::ImageMathTest {

using namespace Talvenor::ImageMath;

inline std::shared_ptr<SharedImage> makeImage(PixelType type, int w, int h, int d, int c = 1)
{
	return std::make_shared<SharedImage>(ImageDescriptor(type, w, h, d, c));
}

template <class T>
T* elements(SharedImage& image)
{
	return image.mem()->typed<T>()->pointer();
}

// Fills every element through the element rule's write, from values f(index).
template <class F>
void fill(SharedImage& image, F f)
{
	MemImage* mem = image.mem();
	for (std::int64_t i = 0; i < mem->descriptor().numberOfElements(); ++i)
		mem->setElement(i, f(i));
}

using TestSupport::glContext;

// Switches GPU evaluation on or off for one scope.
class GpuSwitch
{
public:
	explicit GpuSwitch(bool on)
		: m_previous(ImageMath::internal::gpuEvaluationEnabled())
	{
		ImageMath::internal::setGpuEvaluationEnabled(on);
	}
	~GpuSwitch() { ImageMath::internal::setGpuEvaluationEnabled(m_previous); }

private:
	bool m_previous;
};

inline std::int64_t gpuAttempts()
{
	return ImageMath::internal::ArrayGlBase::assignGlAttempts();
}

// Runs `write` on one copy of `start` with the GPU, which must take it and leave the CPU memory
// unmarked, and on another copy on the CPU; the caller compares the two copies (and returns on a
// fatal failure first).
inline void writeOnBothPaths(const SharedImage& start, const std::function<bool(SharedImage&)>& write,
	std::unique_ptr<SharedImage>& onGpu, std::unique_ptr<SharedImage>& onCpu)
{
	onGpu = start.clone();
	onCpu = start.clone();
	{
		GpuSwitch gpu(true);
		const auto attempts = gpuAttempts();
		const auto version = onGpu->memVersion();
		ASSERT_TRUE(write(*onGpu));
		ASSERT_EQ(gpuAttempts(), attempts + 1);
		ASSERT_TRUE(onGpu->glIsCurrent()) << "the GPU declined";
		EXPECT_EQ(onGpu->memVersion(), version);
	}
	{
		GpuSwitch cpu(false);
		ASSERT_TRUE(write(*onCpu));
		ASSERT_FALSE(onCpu->hasGl());
	}
}

}
