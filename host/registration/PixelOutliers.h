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
#pragma once

#include <cstddef>

namespace Talvenor::CT {

struct PixelOutliers
{
	std::size_t below = 0;  // pixels under `low`
	std::size_t above = 0;  // pixels over `high`
	float low = 0.0f;       // the range kept: the lowest and highest value of the other pixels
	float high = 0.0f;
	float lowest = 0.0f;    // the lowest and highest value of all pixels
	float highest = 0.0f;

	std::size_t count() const { return below + above; }
	bool isOutlier(float value) const { return count() > 0 && (value < low || value > high); }
};

// The outliers of the pixels; none (low = lowest, high = highest) for fewer than 8 pixels, and
// none (all zero) when a pixel is not finite.
PixelOutliers findPixelOutliers(const float* pixels, std::size_t count);

}
