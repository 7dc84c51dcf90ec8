// Filling an image with one value and copying the values of another image of the same layout.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"

#include <new>

namespace Talvenor::AnatomyPluginUtils {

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
		return assign(ImageArray(target), ConstImageArray(source));
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Copying an image: not enough memory");
		return false;
	}
}

}
