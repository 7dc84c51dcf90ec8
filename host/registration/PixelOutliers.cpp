#include "host/registration/PixelOutliers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Talvenor::CT {

namespace {

constexpr double farFactor = 10.0;
// The fewest pixels of the rest, besides those of its median, by which its range is measured: a
// range set by one or two faint pixels beside a view of nothing is no measure of the view.
constexpr std::size_t fewestShowing = 8;
// A range narrower than this fraction of its values is rounding, not a range.
constexpr double narrowestRange = 1e-5;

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

	std::vector<double> s(pixels, pixels + count);
	std::sort(s.begin(), s.end());
	const std::size_t n = count;
	const std::size_t mid = n / 2;
	const double median = s[mid];
	const auto medianRun = std::equal_range(s.begin(), s.end(), median);
	const auto shown = n - static_cast<std::size_t>(medianRun.second - medianRun.first);

	// The rest holds the median, so that the pixels left out are fewer than the others. A lower
	// cut at b (values s[0 .. b-1] left out) needs s[b] - s[b-1] > 10 (s[mid] - s[b]), so that
	// from one possible cut to the next further out the distance to the median grows more than
	// elevenfold: there are few of them, and likewise above.
	std::vector<std::size_t> lowerCuts{0};
	for (std::size_t b = mid; b > 0; --b)
		if (s[b] != s[b - 1] && s[b] - s[b - 1] > farFactor * (median - s[b]))
			lowerCuts.push_back(b);
	std::vector<std::size_t> upperCuts{0};  // t: values s[n-t .. n-1] left out
	for (std::size_t t = n - 1 - mid; t > 0; --t)
		if (s[n - t] != s[n - t - 1] && s[n - t] - s[n - t - 1] > farFactor * (s[n - t - 1] - median))
			upperCuts.push_back(t);

	// Of those, the narrowest rest that leaves every other pixel more than ten times its range
	// outside it: a cluster of far pixels spread over several orders of magnitude is left out
	// whole, not only its most extreme members.
	PixelOutliers best = none;
	double bestSpan = s[n - 1] - s[0];
	for (const std::size_t b : lowerCuts)
		for (const std::size_t t : upperCuts)
		{
			if (b == 0 && t == 0)
				continue;
			const double low = s[b];
			const double high = s[n - 1 - t];
			const double span = high - low;
			if (!(span > narrowestRange * std::max(std::abs(low), std::abs(high))) || span >= bestSpan)
				continue;
			if ((b > 0 && !(low - s[b - 1] > farFactor * span)) || (t > 0 && !(s[n - t] - high > farFactor * span)))
				continue;
			// Pixels of the rest that show anything beside its median.
			const auto first = std::lower_bound(s.begin() + static_cast<std::ptrdiff_t>(b), s.begin() + static_cast<std::ptrdiff_t>(n - t), median);
			const auto last = std::upper_bound(first, s.begin() + static_cast<std::ptrdiff_t>(n - t), median);
			const auto showing = static_cast<std::size_t>((n - t - b) - static_cast<std::size_t>(last - first));
			// Beside a view of nothing (its median), a small structure's few pixels can stand far
			// above the faintest of its own silhouette: a rest that shows hardly anything must
			// then keep most of what the view shows.
			if (showing < fewestShowing && shown <= 3 * (b + t))
				continue;
			bestSpan = span;
			best.below = b;
			best.above = t;
			best.low = static_cast<float>(low);
			best.high = static_cast<float>(high);
		}
	return best;
}

}
