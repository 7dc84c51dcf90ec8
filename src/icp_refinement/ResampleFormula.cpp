// The refinement's field resampling, instantiated for every element type in this one unit.
#include "icp_refinement/RefinementFormulas.h"

#include "host/gl/GlImage.h"
#include "host/image/SharedImage.h"
#include "image_math/ImageMath.h"

namespace Talvenor::RefinementFormulas {

bool resampleInto(SharedImage& target, const SharedImage& operand, ImageMath::MagFilter filter)
{
	using namespace ImageMath;
	// The cap keeps the resampling on the calling thread, where the GL context is, when it is
	// part of an image-set assignment.
	const auto tree = resample(ConstImageArray(operand, false, filter, ClampToEdge), {operand.descriptorWorld()},
							   {target.descriptorWorld()})
						  .withDeviceStrategy(1);
	return assign(ImageArray(target), tree);
}

std::unique_ptr<SharedImage> resampleWeightsOntoField(const SharedImage& weights, const SharedImage& field)
{
	// Made on the GPU where there is a context, so that the resampling and the sums after it can
	// stay there; in CPU memory otherwise.
	const ImageDescriptor& f = field.descriptor();
	auto grid = std::make_unique<SharedImage>(GlImage(5126, f.width, f.height, f.slices, 1, 0));
	grid->setSpacing(f.spacing, f.isMetric);
	grid->setMatrixToWorld(field.matrixToWorld());
	if (!resampleInto(*grid, weights, ImageMath::Linear))
		return nullptr;
	return grid;
}

}
