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

namespace Talvenor::CT {

namespace {

std::vector<float> halve(const std::vector<float>& in, int width, int height)
{
	const int w = std::max(1, width / 2);
	const int h = std::max(1, height / 2);
	std::vector<float> out(static_cast<std::size_t>(w) * h, 0.0f);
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
					if (sx < width && sy < height)
					{
						sum += in[static_cast<std::size_t>(sy) * width + sx];
						++n;
					}
				}
			out[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum / std::max(1, n));
		}
	return out;
}

}

Gl2D3DRegistration::Gl2D3DRegistration(const SharedImageSet& views, SyntheticCTFromMeshAlgorithm& syntheticCT, int level, const std::vector<int>& leftOut)
	: m_syntheticCT(syntheticCT)
	, m_level(level)
{
	for (const auto& image : views.images())
	{
		const MemImage* mem = image ? image->mem() : nullptr;
		const TypedImage<float>* typed = mem ? mem->typed<float>() : nullptr;
		if (!typed)
		{
			m_xrays.emplace_back();
			m_shows.push_back(false);
			continue;
		}
		int width = image->descriptor().width;
		int height = image->descriptor().height;
		std::vector<float> pixels(typed->pointer(), typed->pointer() + static_cast<std::size_t>(width) * height);
		// Before averaging, which would spread them over their neighbours at every coarser level.
		clipPixelOutliers(pixels.data(), pixels.size(), findPixelOutliers(pixels.data(), pixels.size()));
		for (int l = 0; l < level; ++l)
		{
			pixels = halve(pixels, width, height);
			width = std::max(1, width / 2);
			height = std::max(1, height / 2);
		}
		const auto [low, high] = std::minmax_element(pixels.begin(), pixels.end());
		const int view = static_cast<int>(m_xrays.size());
		const bool excluded = std::find(leftOut.begin(), leftOut.end(), view) != leftOut.end();
		m_shows.push_back(!excluded && low != pixels.end() && *low != *high);
		m_xrays.push_back(std::move(pixels));
	}
}

const std::vector<float>& Gl2D3DRegistration::xray(int view) const
{
	static const std::vector<float> none;
	return view >= 0 && view < static_cast<int>(m_xrays.size()) ? m_xrays[static_cast<std::size_t>(view)] : none;
}

double Gl2D3DRegistration::normalizedCrossCorrelation(const std::vector<float>& a, const std::vector<float>& b)
{
	if (a.size() != b.size() || a.empty())
		return 0.0;
	const double n = static_cast<double>(a.size());
	double sa = 0, sb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		sa += a[i];
		sb += b[i];
	}
	const double ma = sa / n;
	const double mb = sb / n;
	double ab = 0, aa = 0, bb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		const double da = a[i] - ma;
		const double db = b[i] - mb;
		ab += da * db;
		aa += da * da;
		bb += db * db;
	}
	if (aa <= 0.0 || bb <= 0.0 || !std::isfinite(ab))
		return 0.0;
	return ab / std::sqrt(aa * bb);
}

double Gl2D3DRegistration::evaluate()
{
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
			sum += normalizedCrossCorrelation(m_xrays[static_cast<std::size_t>(v)], m_syntheticCT.image(m_level, v));
			++compared;
		}
	const double cost = 1.0 - (compared > 0 ? sum / compared : 0.0);
	m_lastCost = cost;
	if (optimization.value() == 0)
		Log::write(Log::Note, "CT.Gl2D3DRegistration", fmt::format("Cost at level {}: {}", m_level, cost));
	return cost;
}

}
