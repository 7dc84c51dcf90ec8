// The union of signed-distance volumes: the smaller magnitude with the sign of the smaller
// distance, so that a voxel inside either object stays inside.
#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "image_math/ImageMath.h"

#include <new>

namespace Talvenor::AnatomyPluginUtils {

bool uniteSignedDistances(SharedImage& accumulator, const SharedImage& distances)
{
	using namespace ImageMath;
	try
	{
		const ImageArray a(accumulator);
		const ConstImageArray b(distances);
		return assign(a, min(abs(a), abs(b)) * sign(min(a, b)));
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Signed-distance union: not enough memory");
		return false;
	}
}

}
