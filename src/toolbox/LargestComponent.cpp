/*
 * Clears an image outside its largest component in two steps: the connected-component run yields a
 * mask image, and applyComponentMask() multiplies the image by it. The image is written only in
 * that last step, so earlier failures leave it unchanged.
 */
#include "toolbox/LargestComponent.h"

#include "toolbox/ImageFormulas.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/processing/ConnectedComponentsAlgorithm.h"

#include <new>

namespace Talvenor::AnatomyPluginUtils {

namespace detail {

bool applyComponentMask(SharedImage& image, OwningDataList output)
{
	// Holds the image set until the return, since mask points into it.
	const std::unique_ptr<Data> first = output.extractFirstImage(0, 0);
	const auto* components = dynamic_cast<const SharedImageSet*>(first.get());
	const SharedImage* mask = components && components->size() == 1 ? components->get(0) : nullptr;
	if (!mask || mask->descriptor().pixelType != PixelUByte)
	{
		Log::error("", "Failed to compute connected components");
		return false;
	}
	return multiplyByMask(image, *mask);
}

}

bool setZeroOutsideOfLargestConnectedComponent(SharedImage& image, double threshold)
{
	// Running out of memory becomes the same logged failure as a missing mask; other exceptions
	// pass through.
	try
	{
		// The caller keeps the image: the temporary set only refers to it.
		SharedImageSet wrapper(std::shared_ptr<SharedImage>(&image, [](SharedImage*) {}));
		ConnectedComponentsAlgorithm components(&wrapper);
		components.threshold = static_cast<float>(threshold);
		components.numberOfComponents = 1;
		components.fullyConnected = false;
		components.compute();
		return detail::applyComponentMask(image, components.takeOutput());
	}
	catch (const std::bad_alloc&)
	{
		Log::error("", "Failed to compute connected components");
		return false;
	}
}

}
