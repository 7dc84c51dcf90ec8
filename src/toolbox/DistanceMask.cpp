// Turning a signed-distance image into a 0/1 mask in place.
#include "toolbox/ImageFormulas.h"

#include "image_math/ImageMath.h"
#include "toolbox/FormulaSupport.h"
#include "toolbox/FormulaTrees.h"

namespace Talvenor::AnatomyPluginUtils {

bool maskAtMost(SharedImage& image, double threshold)
{
	using namespace ImageMath;
	return detail::runFormula("Masking by a threshold", [&] {
		const ImageArray target(image);
		// The threshold is rounded down to a float: the float nearest 0.1 lies slightly above it,
		// so the next lower one is used and no value above 0.1 passes.
		return assign(target, Trees::maskAtMost(target, detail::floatNotAbove(threshold)));
	});
}

}

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::MaskAtMost);
