// Filling an image with one value and copying the values of another image of the same layout.
#include "toolbox/ImageFormulas.h"

#include "image_math/ImageMath.h"
#include "toolbox/FormulaSupport.h"

namespace Talvenor::AnatomyPluginUtils {

bool fillImage(SharedImage& image, double value)
{
	using namespace ImageMath;
	return detail::runFormula("Filling an image", [&] { return assign(ImageArray(image), Scalar<double>(value)); });
}

bool copyImage(SharedImage& target, const SharedImage& source)
{
	using namespace ImageMath;
	return detail::runFormula("Copying an image", [&] {
		return detail::samePixelType(target, source, "Copying an image") && assign(ImageArray(target), ConstImageArray(source));
	});
}

}
