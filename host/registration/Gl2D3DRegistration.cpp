/*
 * Scores how well synthetic radiographs match X-ray views. The constructor does the fixed work
 * once: it copies each view, masks its outliers, halves it down to the level and decides whether
 * it takes part. evaluate() and correlation() then fetch the synthetic image of the same level and
 * view and compare the two over the mask. The per-view vectors grow together, one entry per input
 * image, so one view number indexes them all; an empty mask means that every pixel counts.
 */
#include "host/registration/Gl2D3DRegistration.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/registration/PixelOutliers.h"
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace Talvenor::CT {

namespace {

// The mean of each 2x2 block of the pixels that `compared` marks (all when it is empty); a block
// of none of them is 0 and is marked not compared in `compared`, which halves with the image.
std::vector<float> halve(const std::vector<float>& in, int width, int height, std::vector<char>& compared)
{
	// An odd last column or row is dropped: width 5 gives 2, and column 4 is not read. A side of 1
	// stays 1, and the bounds test below then skips the missing neighbours.
	const int w = std::max(1, width / 2);
	const int h = std::max(1, height / 2);
	std::vector<float> out(static_cast<std::size_t>(w) * h, 0.0f);
	std::vector<char> outCompared(compared.empty() ? 0 : out.size(), 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			double sum = 0.0;
			int n = 0;
			for (int dy = 0; dy < 2; ++dy)
				for (int dx = 0; dx < 2; ++dx)
				{
					const int sx = 2 * x + dx;
					const int sy = 2 * y + dy;
					const std::size_t index = static_cast<std::size_t>(sy) * width + sx;
					if (sx < width && sy < height && (compared.empty() || compared[index]))
					{
						sum += in[index];
						++n;
					}
				}
			const std::size_t index = static_cast<std::size_t>(y) * w + x;
			// Divides by the pixels counted, not by 4, so masked pixels do not pull the mean
			// towards 0.
			out[index] = n > 0 ? static_cast<float>(sum / n) : 0.0f;
			if (!compared.empty())
				outCompared[index] = n > 0;
		}
	// Replaced only now, as the loop reads the old mask throughout. An empty mask stays empty.
	compared = std::move(outCompared);
	return out;
}

}

Gl2D3DRegistration::Gl2D3DRegistration(const SharedImageSet& views, SyntheticCTFromMeshAlgorithm& syntheticCT, int level, const std::vector<int>& leftOut,
	const std::vector<PixelOutliers>& found)
	: m_syntheticCT(syntheticCT)
	, m_level(level)
{
	for (const auto& image : views.images())
	{
		const MemImage* mem = image ? image->mem() : nullptr;
		const TypedImage<float>* typed = mem ? mem->typed<float>() : nullptr;
		if (!typed)
		{
			// A view without float pixels still gets its entries, so that later views keep their
			// numbers.
			m_xrays.emplace_back();
			m_compared.emplace_back();
			m_shows.push_back(false);
			continue;
		}
		int width = image->descriptor().width;
		int height = image->descriptor().height;
		std::vector<float> pixels(typed->pointer(), typed->pointer() + static_cast<std::size_t>(width) * height);
		// Before averaging, which would spread them over their neighbours at every coarser level.
		std::vector<char> compared;
		const std::size_t index = m_xrays.size();
		// The mask is allocated only when there are outliers.
		if (const PixelOutliers outliers = index < found.size() ? found[index] : findPixelOutliers(pixels.data(), pixels.size()); outliers.count() > 0)
		{
			compared.resize(pixels.size());
			for (std::size_t i = 0; i < pixels.size(); ++i)
			{
				compared[i] = !outliers.isOutlier(pixels[i]);
				if (!compared[i])
					pixels[i] = 0.0f;
			}
		}
		for (int l = 0; l < level; ++l)
		{
			// halve() needs the size before halving, so width and height follow after it. A side
			// of 512 at level 2 ends as 128.
			pixels = halve(pixels, width, height, compared);
			width = std::max(1, width / 2);
			height = std::max(1, height / 2);
		}
		// Constant where compared: the pixels left out hold 0, which need not be a value shown.
		bool constant = true;
		// Stays unset when no pixel is compared; the view then counts as constant and takes no
		// part.
		std::optional<float> first;
		for (std::size_t i = 0; i < pixels.size() && constant; ++i)
			if (compared.empty() || compared[i])
			{
				if (!first)
					first = pixels[i];
				constant = pixels[i] == *first;
			}
		const int view = static_cast<int>(m_xrays.size());
		const bool excluded = std::find(leftOut.begin(), leftOut.end(), view) != leftOut.end();
		m_shows.push_back(!excluded && !constant);
		m_xrays.push_back(std::move(pixels));
		m_compared.push_back(std::move(compared));
	}
}

const std::vector<float>& Gl2D3DRegistration::xray(int view) const
{
	// Static, because the caller receives a reference that must outlive the call.
	static const std::vector<float> none;
	return view >= 0 && view < static_cast<int>(m_xrays.size()) ? m_xrays[static_cast<std::size_t>(view)] : none;
}

const std::vector<char>& Gl2D3DRegistration::compared(int view) const
{
	static const std::vector<char> all;
	return view >= 0 && view < static_cast<int>(m_compared.size()) ? m_compared[static_cast<std::size_t>(view)] : all;
}

// Takes the means in a first pass and the centred products in a second, summing in double. For 1,
// 2, 3 against 2, 4, 6 the sums are ab = 4, aa = 2 and bb = 8, so the result is 4 / sqrt(16) = 1.
double Gl2D3DRegistration::normalizedCrossCorrelation(const std::vector<float>& a, const std::vector<float>& b, const std::vector<char>& compared)
{
	if (a.size() != b.size() || a.empty() || (!compared.empty() && compared.size() != a.size()))
		return 0.0;
	const auto counts = [&](std::size_t i) { return compared.empty() || compared[i]; };
	double n = 0, sa = 0, sb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
		if (counts(i))
		{
			sa += a[i];
			sb += b[i];
			++n;
		}
	if (n == 0)
		return 0.0;
	const double ma = sa / n;
	const double mb = sb / n;
	double ab = 0, aa = 0, bb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		if (!counts(i))
			continue;
		const double da = a[i] - ma;
		const double db = b[i] - mb;
		ab += da * db;
		aa += da * da;
		bb += db * db;
	}
	// A NaN passes both comparisons with 0, so the test of ab is what turns it into 0.
	if (aa <= 0.0 || bb <= 0.0 || !std::isfinite(ab))
		return 0.0;
	return ab / std::sqrt(aa * bb);
}

bool Gl2D3DRegistration::shows(int view) const
{
	return view >= 0 && view < static_cast<int>(m_shows.size()) && m_shows[static_cast<std::size_t>(view)];
}

double Gl2D3DRegistration::correlation(int view, const std::vector<char>& region)
{
	// shows() also rejects view numbers out of range, which makes the indexing below valid.
	if (!shows(view) || view >= m_syntheticCT.numberOfViews())
		return 0.0;
	const std::vector<float>& xray = m_xrays[static_cast<std::size_t>(view)];
	if (!region.empty() && region.size() != xray.size())
		return 0.0;
	// A copy, because the region is merged into it and the stored mask must stay as it is for
	// later calls.
	std::vector<char> counted = m_compared[static_cast<std::size_t>(view)];
	if (!region.empty())
	{
		if (counted.empty())
			counted = region;
		else
			for (std::size_t i = 0; i < counted.size(); ++i)
				counted[i] = counted[i] && region[i];
	}
	return normalizedCrossCorrelation(xray, m_syntheticCT.image(m_level, view), counted);
}

double Gl2D3DRegistration::evaluate()
{
	// Either side may have fewer views; only those present on both are compared.
	const int views = std::min(m_syntheticCT.numberOfViews(), static_cast<int>(m_xrays.size()));
	if (views == 0)
	{
		m_lastCost = 2.0;
		return 2.0;
	}
	// A constant X-ray image shows nothing: it is left out rather than averaged in as a constant.
	double sum = 0.0;
	int compared = 0;
	for (int v = 0; v < views; ++v)
		if (m_shows[static_cast<std::size_t>(v)])
		{
			sum += normalizedCrossCorrelation(m_xrays[static_cast<std::size_t>(v)], m_syntheticCT.image(m_level, v), m_compared[static_cast<std::size_t>(v)]);
			++compared;
		}
	// Correlations of 0.9 and 0.7 average 0.8 and cost 0.2. With no view taking part the cost is
	// 1, as for images without correlation.
	const double cost = 1.0 - (compared > 0 ? sum / compared : 0.0);
	m_lastCost = cost;
	if (optimization.value() == 0)
		Log::write(Log::Note, "CT.Gl2D3DRegistration", fmt::format("Cost at level {}: {}", m_level, cost));
	return cost;
}

}
