// The union of signed-distance volumes: the smaller magnitude with the sign of the smaller
// distance, so that a voxel inside either object stays inside.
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

bool uniteSignedDistances(SharedImage& accumulator, const SharedImage& distances)
{
	using namespace ImageMath;
	try
	{
		if (!samePixelType(accumulator, distances, "Signed-distance union"))
			return false;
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
