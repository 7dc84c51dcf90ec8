#include "host/processing/DistanceTransform.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Talvenor::Processing {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// Per thread: one line's result, the lower envelope's parabolas and their borders.
struct LineWork
{
	explicit LineWork(int n)
		: result(static_cast<std::size_t>(n))
		, sites(static_cast<std::size_t>(n))
		, borders(static_cast<std::size_t>(n) + 1)
	{
	}
	std::vector<float> result;
	std::vector<int> sites;
	std::vector<double> borders;
};

// result[p] = min over q of f[q] + (step · (p - q))², the squared distances along one line added
// to those already measured across it. Infinite values (no object in the lines across) take no
// part; the result is infinite when all are.
void lowerEnvelope(const float* f, int n, double step, LineWork& work)
{
	int* v = work.sites.data();
	double* z = work.borders.data();
	const double s2 = step * step;
	int k = -1;
	for (int q = 0; q < n; ++q)
	{
		if (!(f[q] < infinity))
			continue;
		const double fq = f[q] + s2 * q * q;
		while (k >= 0)
		{
			const int r = v[k];
			// Where the parabola of q falls below that of r.
			const double border = (fq - (f[r] + s2 * r * r)) / (2.0 * s2 * (q - r));
			if (border > z[k])
				break;
			--k;
		}
		++k;
		v[k] = q;
		z[k] = k == 0 ? -std::numeric_limits<double>::infinity() : (fq - (f[v[k - 1]] + s2 * v[k - 1] * v[k - 1])) / (2.0 * s2 * (q - v[k - 1]));
	}
	float* out = work.result.data();
	if (k < 0)
	{
		std::fill(out, out + n, infinity);
		return;
	}
	z[k + 1] = std::numeric_limits<double>::infinity();
	int j = 0;
	for (int p = 0; p < n; ++p)
	{
		while (z[j + 1] < p)
			++j;
		const double d = step * (p - v[j]);
		out[p] = static_cast<float>(d * d + f[v[j]]);
	}
}

// Each of `count` lines of `length` values, one after another from `lines`, through lowerEnvelope.
void transformLines(float* lines, int count, int length, double step, LineWork& work)
{
	for (int i = 0; i < count; ++i)
	{
		float* line = lines + static_cast<std::size_t>(i) * static_cast<std::size_t>(length);
		lowerEnvelope(line, length, step, work);
		std::copy(work.result.begin(), work.result.begin() + length, line);
	}
}

}

void distanceToObject(const std::uint8_t* mask, const int size[3], const Eigen::Vector3d& spacing, std::uint8_t object, float* distances)
{
	const int nx = size[0], ny = size[1], nz = size[2];
	const std::size_t rowLength = static_cast<std::size_t>(nx);
	const std::size_t sliceLength = rowLength * static_cast<std::size_t>(ny);
	const int longest = std::max({nx, ny, nz});

	// Rows: the squared distance to the nearest object voxel of the same row, two sweeps each.
	// Columns: each slice's rows are gathered into columns, transformed and put back.
#pragma omp parallel
	{
		LineWork work(longest);
		std::vector<float> plane;
#pragma omp for schedule(static)
		for (int z = 0; z < nz; ++z)
		{
			for (int y = 0; y < ny; ++y)
			{
				const std::uint8_t* m = mask + z * sliceLength + y * rowLength;
				float* d = distances + z * sliceLength + y * rowLength;
				int last = -1;
				for (int x = 0; x < nx; ++x)
				{
					if (m[x] == object)
						last = x;
					d[x] = last < 0 ? infinity : static_cast<float>(x - last);
				}
				last = -1;
				for (int x = nx - 1; x >= 0; --x)
				{
					if (m[x] == object)
						last = x;
					if (last >= 0 && static_cast<float>(last - x) < d[x])
						d[x] = static_cast<float>(last - x);
				}
				for (int x = 0; x < nx; ++x)
				{
					const double step = d[x] * spacing.x();
					d[x] = d[x] < infinity ? static_cast<float>(step * step) : infinity;
				}
			}
			if (ny == 1)
				continue;
			// The slice transposed: column x holds its ny values one after another.
			plane.resize(sliceLength);
			float* slice = distances + z * sliceLength;
			for (int y = 0; y < ny; ++y)
				for (int x = 0; x < nx; ++x)
					plane[static_cast<std::size_t>(x) * ny + y] = slice[y * rowLength + x];
			transformLines(plane.data(), nx, ny, spacing.y(), work);
			for (int y = 0; y < ny; ++y)
				for (int x = 0; x < nx; ++x)
					slice[y * rowLength + x] = plane[static_cast<std::size_t>(x) * ny + y];
		}

		// Slices: for each y, the (x, z) plane gathered into lines along z; the square roots on
		// the way back.
		const std::size_t lineLength = static_cast<std::size_t>(nz);
#pragma omp for schedule(static)
		for (int y = 0; y < ny; ++y)
		{
			plane.resize(rowLength * lineLength);
			for (int z = 0; z < nz; ++z)
			{
				const float* row = distances + z * sliceLength + y * rowLength;
				for (int x = 0; x < nx; ++x)
					plane[static_cast<std::size_t>(x) * lineLength + z] = row[x];
			}
			if (nz > 1)
				transformLines(plane.data(), nx, nz, spacing.z(), work);
			for (int z = 0; z < nz; ++z)
			{
				float* row = distances + z * sliceLength + y * rowLength;
				for (int x = 0; x < nx; ++x)
					row[x] = std::sqrt(plane[static_cast<std::size_t>(x) * lineLength + z]);
			}
		}
	}
}

}
