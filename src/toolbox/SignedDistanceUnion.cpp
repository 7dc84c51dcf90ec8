// The union of signed-distance volumes: the smaller magnitude with the sign of the smaller
// distance, so that a voxel inside either object stays inside.
#include "toolbox/ImageFormulas.h"

#include "image_math/ImageMath.h"
#include "toolbox/FormulaSupport.h"
#include "toolbox/FormulaTrees.h"

namespace Talvenor::AnatomyPluginUtils {

bool uniteSignedDistances(SharedImage& accumulator, const SharedImage& distances)
{
	using namespace ImageMath;
	return detail::runFormula("Signed-distance union", [&] {
		if (!detail::samePixelType(accumulator, distances, "Signed-distance union"))
			return false;
		const ImageArray a(accumulator);
		const ConstImageArray b(distances);
		return assign(a, Trees::signedDistanceUnion(a, b));
	});
}

}

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::SignedDistanceUnion);
