// Masking an image by an unsigned 8-bit mask on its grid, whatever the image's own pixel type.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"

#include <new>

namespace Talvenor::AnatomyPluginUtils {

bool multiplyByMask(SharedImage& image, const SharedImage& mask)
{
	using namespace ImageMath;
	try
	{
		const ImageArray target(image);
		return assign(target, target * ConstMaskArray(mask));
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Masking an image: not enough memory");
		return false;
	}
}

}
