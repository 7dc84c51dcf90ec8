#include "host/registration/PixelOutliers.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace Talvenor::CT {

namespace {

constexpr double farFactor = 10.0;
// The fewest pixels of the rest, besides those of its median, by which its range is measured: a
// range set by one or two faint pixels beside a view of nothing is no measure of the view.
constexpr std::size_t fewestShowing = 8;
// A range narrower than this fraction of its values is rounding, not a range.
constexpr double narrowestRange = 1e-5;

struct Rest
{
	std::size_t below = 0;  // values s[0 .. below-1] left out
	std::size_t above = 0;  // values s[n-above .. n-1] left out
};

// Of the splits of the sorted values `s` into far values below, a rest that holds the median and
// far values above, the one whose rest has the narrowest range. With `whole`, the rest may be all
// of them, and must be at least half of them: values of the anatomy can stand on a plateau, a
// dozen of them within a thousandth of each other and further than that from their neighbours.
// Nothing when no split qualifies.
std::optional<Rest> narrowestRest(const std::vector<double>& s, bool whole)
{
	const std::size_t n = s.size();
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
	std::vector<std::size_t> upperCuts{0};
	for (std::size_t t = n - 1 - mid; t > 0; --t)
		if (s[n - t] != s[n - t - 1] && s[n - t] - s[n - t - 1] > farFactor * (s[n - t - 1] - median))
			upperCuts.push_back(t);

	// Of those, the narrowest rest that leaves every other pixel more than ten times its range
	// outside it: a cluster of far pixels spread over several orders of magnitude is left out
	// whole, not only its most extreme members.
	std::optional<Rest> best;
	double bestSpan = s[n - 1] - s[0];
	for (const std::size_t b : lowerCuts)
		for (const std::size_t t : upperCuts)
		{
			const bool cut = b > 0 || t > 0;
			if ((!cut && !whole) || (whole && 2 * (b + t) > n))
				continue;
			const double low = s[b];
			const double high = s[n - 1 - t];
			const double span = high - low;
			if (!(span > narrowestRange * std::max(std::abs(low), std::abs(high))) || (cut && span >= bestSpan))
				continue;
			if ((b > 0 && !(low - s[b - 1] > farFactor * span)) || (t > 0 && !(s[n - t] - high > farFactor * span)))
				continue;
			// Pixels of the rest that show anything beside its median.
			const auto first = std::lower_bound(s.begin() + static_cast<std::ptrdiff_t>(b), s.begin() + static_cast<std::ptrdiff_t>(n - t), median);
			const auto last = std::upper_bound(first, s.begin() + static_cast<std::ptrdiff_t>(n - t), median);
			const auto showing = static_cast<std::size_t>((n - t - b) - static_cast<std::size_t>(last - first));
			// Beside a view of nothing (its median), a small structure's few pixels can stand far
			// above the faintest of its own silhouette, and among values spread continuously a
			// few can stand close together far from their neighbours: a rest that shows hardly
			// anything must then keep most of what the view shows.
			if (showing < fewestShowing && shown <= 3 * (b + t))
				continue;
			bestSpan = span;
			best = Rest{b, t};
		}
	return best;
}

PixelOutliers noOutliers(const float* pixels, std::size_t count)
{
	PixelOutliers none;
	const auto [lowest, highest] = std::minmax_element(pixels, pixels + count);
	none.low = none.lowest = *lowest;
	none.high = none.highest = *highest;
	return none;
}

bool allFinite(const float* pixels, std::size_t count)
{
	return pixels && count > 0 && std::all_of(pixels, pixels + count, [](float v) { return std::isfinite(v); });
}

}

PixelOutliers findPixelOutliers(const float* pixels, std::size_t count)
{
	// Not-a-number has no place in an order; such views are refused before they get here.
	if (!allFinite(pixels, count))
		return {};
	PixelOutliers outliers = noOutliers(pixels, count);
	if (count < 8)
		return outliers;
	std::vector<double> s(pixels, pixels + count);
	std::sort(s.begin(), s.end());
	const std::optional<Rest> rest = narrowestRest(s, false);
	if (!rest)
		return outliers;
	const std::size_t n = s.size();
	const double low = s[rest->below];
	const double high = s[n - 1 - rest->above];
	outliers.below = rest->below;
	outliers.above = rest->above;
	outliers.low = static_cast<float>(low);
	outliers.high = static_cast<float>(high);
	// Every value left out lies more than ten times the range of the rest outside it.
	if (rest->below > 0)
		outliers.farBelow = low - farFactor * (high - low);
	if (rest->above > 0)
		outliers.farAbove = high + farFactor * (high - low);
	return outliers;
}

PixelOutliers findPixelOutliers(const float* pixels, std::size_t count, const std::vector<char>& anatomy)
{
	if (!allFinite(pixels, count))
		return {};
	if (anatomy.size() != count || static_cast<std::size_t>(std::count_if(anatomy.begin(), anatomy.end(), [](char a) { return a != 0; })) < 8)
		return findPixelOutliers(pixels, count);
	std::vector<double> s;
	for (std::size_t i = 0; i < count; ++i)
		if (anatomy[i])
			s.push_back(pixels[i]);
	std::sort(s.begin(), s.end());
	const std::optional<Rest> rest = narrowestRest(s, true);
	if (!rest)
		return findPixelOutliers(pixels, count);
	PixelOutliers outliers = noOutliers(pixels, count);
	const double low = s[rest->below];
	const double high = s[s.size() - 1 - rest->above];
	outliers.farBelow = low - farFactor * (high - low);
	outliers.farAbove = high + farFactor * (high - low);
	// The range kept is that of every pixel kept, the anatomy's and the background's alike.
	outliers.low = outliers.highest;
	outliers.high = outliers.lowest;
	for (std::size_t i = 0; i < count; ++i)
		if (pixels[i] < outliers.farBelow)
			++outliers.below;
		else if (pixels[i] > outliers.farAbove)
			++outliers.above;
		else
		{
			outliers.low = std::min(outliers.low, pixels[i]);
			outliers.high = std::max(outliers.high, pixels[i]);
		}
	return outliers;
}

}
