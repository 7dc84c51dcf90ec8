// Filling an image with one value and copying the values of another image of the same layout.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"

#include <fmt/format.h>

#include <new>

namespace Talvenor::AnatomyPluginUtils {

namespace {

// The engine accepts operands whose CPU memory has the target's element type; half-float and
// float images share it, but a copy between them would store values the target's type cannot hold.
bool samePixelType(const SharedImage& target, const SharedImage& operand, const char* what)
{
	const PixelType t = target.descriptor().pixelType, o = operand.descriptor().pixelType;
	if (t == o)
		return true;
	Log::error("", fmt::format("{}: an operand of pixel type {} does not fit a target of pixel type {}", what, static_cast<int>(o),
							   static_cast<int>(t)));
	return false;
}

}

bool fillImage(SharedImage& image, double value)
{
	using namespace ImageMath;
	try
	{
		return assign(ImageArray(image), Scalar<double>(value));
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Filling an image: not enough memory");
		return false;
	}
}

bool copyImage(SharedImage& target, const SharedImage& source)
{
	using namespace ImageMath;
	try
	{
		if (!samePixelType(target, source, "Copying an image"))
			return false;
		return assign(ImageArray(target), ConstImageArray(source));
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Copying an image: not enough memory");
		return false;
	}
}

}
