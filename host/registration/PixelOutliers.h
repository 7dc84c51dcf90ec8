// Pixels of an X-ray view far outside the values of all the others: a dead or saturated
// detector element or column, a hot block, values written by a faulty conversion. A normalised
// cross-correlation against such a view measures little but those pixels, so that a fit follows
// them instead of the anatomy. They are left out of the comparison, however many they are.
//
// "Far outside" is more than ten times the range of the other pixels (the rest) away from it; the
// rest holds the median, so the far pixels are fewer than half. Of the ways to split the values
// so, the one whose rest has the narrowest range counts. Pixels of a continuous range, however
// wide, never qualify; neither do those beside a constant rest (no range to measure them by) or a
// rest whose range is rounding, nor most of the pixels that show anything beside a rest that
// shows hardly anything (a small structure in a view of nothing).
//
// Where the view is known to show the anatomy (its radiograph, roughly where it stands), the rest
// is measured there instead: the anatomy covers less than half of a typical view, and the median
// and range of the whole view are then those of its background, beside which the anatomy itself
// would be far as soon as the background has any spread (faint noise). Measured on the anatomy,
// the range is the anatomy's contrast, and a pixel anywhere is far when it lies more than ten
// times that range outside it.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace Talvenor::CT {

struct PixelOutliers
{
	std::size_t below = 0;  // pixels under the far limit below the rest
	std::size_t above = 0;  // pixels over the far limit above it
	float low = 0.0f;       // the range kept: the lowest and highest value of the rest
	float high = 0.0f;
	float lowest = 0.0f;    // the lowest and highest value of all pixels
	float highest = 0.0f;
	// A pixel below `farBelow` or above `farAbove` is far; between, it is kept.
	double farBelow = -std::numeric_limits<double>::infinity();
	double farAbove = std::numeric_limits<double>::infinity();

	std::size_t count() const { return below + above; }
	bool isOutlier(float value) const { return value < farBelow || value > farAbove; }
};

// The outliers of the pixels; none (low = lowest, high = highest) for fewer than 8 pixels, and
// none (all zero) when a pixel is not finite.
PixelOutliers findPixelOutliers(const float* pixels, std::size_t count);

// The same with the rest measured on the pixels that `anatomy` marks (one flag per pixel: where
// the view shows the anatomy). The rest is the narrowest split of those pixels' values as above,
// or all of them; every pixel more than ten times its range outside it is far, and low and high
// are the range of all the pixels kept. Where `anatomy` marks fewer than 8 pixels, is not one
// flag per pixel, or leaves a rest without a range, it is findPixelOutliers(pixels, count).
PixelOutliers findPixelOutliers(const float* pixels, std::size_t count, const std::vector<char>& anatomy);

}
