#include "host/registration/PixelOutliers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace Talvenor::CT {

namespace {
constexpr double farFactor = 10.0;
}

PixelOutliers findPixelOutliers(const float* pixels, std::size_t count)
{
	PixelOutliers none;
	// Not-a-number has no place in an order; such views are refused before they get here.
	if (!pixels || count == 0 || !std::all_of(pixels, pixels + count, [](float v) { return std::isfinite(v); }))
		return none;
	const auto [lowest, highest] = std::minmax_element(pixels, pixels + count);
	none.low = none.lowest = *lowest;
	none.high = none.highest = *highest;
	if (count < 8)
		return none;

	std::vector<float> values(pixels, pixels + count);
	// The rest must show more than what is left out: beside a view of nothing (its median), a
	// small structure's few pixels can stand far above the faintest of its own silhouette, and
	// they are the view's content, not outliers. The pixels left out all differ from the median.
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count / 2), values.end());
	const float median = values[count / 2];
	const auto shown = static_cast<std::size_t>(std::count_if(pixels, pixels + count, [median](float v) { return v != median; }));

	// Only the few smallest and largest values can be outliers: those are sorted, the rest only
	// bounded by them. lo[i] is the i-th smallest value, hi[i] the i-th largest.
	const std::size_t few = std::min({std::max<std::size_t>(count / 100, 4), std::size_t{1000}, (count - 2) / 2 - 1});
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(few), values.end());
	std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(few) + 1);
	const auto topBegin = values.end() - static_cast<std::ptrdiff_t>(few) - 1;
	std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(few) + 1, topBegin, values.end());
	std::sort(topBegin, values.end(), std::greater<float>());
	const float* lo = values.data();
	const float* hi = &*topBegin;

	// Of the ways to leave out up to `few` values at either end, each of them far from the rest,
	// the one that keeps the narrowest range: a cluster of outliers spread over several orders of
	// magnitude is left out whole, not only its most extreme member.
	PixelOutliers best = none;
	double bestSpan = static_cast<double>(none.highest) - static_cast<double>(none.lowest);
	for (std::size_t b = 0; b <= few; ++b)
	{
		for (std::size_t t = 0; t <= few; ++t)
		{
			if ((b == 0 && t == 0) || shown <= 3 * (b + t))
				continue;
			const double span = static_cast<double>(hi[t]) - static_cast<double>(lo[b]);
			if (!(span > 0.0) || span >= bestSpan)
				continue;
			const bool farBelow = b == 0 || static_cast<double>(lo[b]) - static_cast<double>(lo[b - 1]) > farFactor * span;
			const bool farAbove = t == 0 || static_cast<double>(hi[t - 1]) - static_cast<double>(hi[t]) > farFactor * span;
			if (farBelow && farAbove)
			{
				bestSpan = span;
				best.below = b;
				best.above = t;
				best.low = lo[b];
				best.high = hi[t];
			}
		}
	}
	return best;
}

}
