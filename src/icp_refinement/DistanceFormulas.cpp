// The refinement's distance channel and distance weight; their kernels are instantiated here.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "host/core/Log.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvenor::RefinementFormulas {

bool assignDistanceChannel(SharedImageSet& distances)
{
	using namespace ImageMath;
	// Source and target are one set, so every image is rewritten from its own distances.
	const ImageSetArray leaf(distances, false, Nearest, ClampToEdge);
	return assign(ImageSetArray(distances, false, Nearest, ClampToEdge), distanceChannel(leaf));
}

bool assignDistanceChannel(SharedImage& distance)
{
	using namespace ImageMath;
	const ImageArray leaf(distance, false, Nearest, ClampToEdge);
	return assign(ImageArray(distance, false, Nearest, ClampToEdge), distanceChannel(leaf));
}

bool assignDistanceWeight(SharedImage& distance, double margin, double decay)
{
	using namespace ImageMath;
	// A decay of 0 or below, or anything not finite, would write infinite or NaN weights.
	if (!std::isfinite(margin) || !std::isfinite(decay) || !(decay > 0.0))
		return internal::refuse(fmt::format("Image math: no distance weight for margin {} and decay {}", margin, decay));
	const ImageArray leaf(distance, false, Nearest, ClampToEdge);
	return assign(ImageArray(distance, false, Nearest, ClampToEdge), distanceWeight(leaf, margin, decay));
}

}

TALVENOR_IMAGEMATH_IMAGE_SET_FAMILY(, ::Talvenor::RefinementFormulas::Trees::DistanceChannelOfSet);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::RefinementFormulas::Trees::DistanceChannel);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::RefinementFormulas::Trees::DistanceWeight);
