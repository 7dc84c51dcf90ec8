// The refinement's field resampling, instantiated for every element type in this one unit.
#include "icp_refinement/RefinementFormulas.h"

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
	const ImageDescriptor& f = field.descriptor();
	ImageDescriptor d(PixelFloat, f.width, f.height, f.slices, 1);
	d.spacing = f.spacing;
	d.isMetric = f.isMetric;
	auto grid = std::make_unique<SharedImage>(d);
	grid->setMatrixToWorld(field.matrixToWorld());
	if (!resampleInto(*grid, weights, ImageMath::Linear))
		return nullptr;
	return grid;
}

}
