// Masking an image by an unsigned 8-bit mask on its grid, whatever the image's own pixel type.
#include "toolbox/ImageFormulas.h"

#include "image_math/ImageMath.h"
#include "toolbox/FormulaSupport.h"
#include "toolbox/FormulaTrees.h"

namespace Talvenor::AnatomyPluginUtils {

bool multiplyByMask(SharedImage& image, const SharedImage& mask)
{
	using namespace ImageMath;
	return detail::runFormula("Masking an image", [&] {
		const ImageArray target(image);
		return assign(target, Trees::multiplyByMask(target, ConstMaskArray(mask)));
	});
}

}

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::AnatomyPluginUtils::Trees::MultiplyByMask);
