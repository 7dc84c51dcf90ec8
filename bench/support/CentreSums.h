// The hand-written references for centre-of-mass sums over a side³ float volume: world x, y, z
// times the weight and the weight itself, in four passes (one per channel, like the engine's) or
// in one.
#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace BenchSupport {

inline Eigen::Vector4d fourPassCentreSums(const float* w, int side, const Eigen::Matrix4d& pixelToWorld)
{
	const Eigen::Matrix4d& m = pixelToWorld;
	Eigen::Vector4d sums;
	for (int c = 0; c < 4; ++c)
	{
		double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
		for (int z = 0; z < side; ++z)
			for (int y = 0; y < side; ++y)
			{
				const float* row = w + (static_cast<std::int64_t>(z) * side + y) * side;
				if (c == 3)
					for (int x = 0; x < side; ++x)
						total += row[x];
				else
				{
					const double base = m(c, 1) * y + m(c, 2) * z + m(c, 3);
					for (int x = 0; x < side; ++x)
						total += (m(c, 0) * x + base) * row[x];
				}
			}
		sums[c] = total;
	}
	return sums;
}

inline Eigen::Vector4d onePassCentreSums(const float* w, int side, const Eigen::Matrix4d& pixelToWorld)
{
	const Eigen::Matrix4d& m = pixelToWorld;
	double sx = 0.0, sy = 0.0, sz = 0.0, sw = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sx, sy, sz, sw)
	for (int z = 0; z < side; ++z)
		for (int y = 0; y < side; ++y)
		{
			const float* row = w + (static_cast<std::int64_t>(z) * side + y) * side;
			double rowWeight = 0.0, rowIndex = 0.0;
			for (int x = 0; x < side; ++x)
			{
				rowWeight += row[x];
				rowIndex += static_cast<double>(x) * row[x];
			}
			sx += m(0, 0) * rowIndex + (m(0, 1) * y + m(0, 2) * z + m(0, 3)) * rowWeight;
			sy += m(1, 0) * rowIndex + (m(1, 1) * y + m(1, 2) * z + m(1, 3)) * rowWeight;
			sz += m(2, 0) * rowIndex + (m(2, 1) * y + m(2, 2) * z + m(2, 3)) * rowWeight;
			sw += rowWeight;
		}
	return {sx, sy, sz, sw};
}

}
