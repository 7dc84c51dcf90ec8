// The hand-written reference for centre-of-mass sums: four passes over a side³ float volume, one
// per channel like the engine's, summing world x, y, z times the weight and the weight itself.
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

}
