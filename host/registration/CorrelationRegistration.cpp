#include "host/registration/CorrelationRegistration.h"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>

namespace Talvenor::CorrelationRegistration {

namespace {

using Matrix3 = std::array<double, 9>;  // row-major
using Vector3 = std::array<double, 3>;

Vector3 mapped(const Matrix3& m, const Vector3& v)
{
	return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2], m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Matrix3 times(const Matrix3& a, const Matrix3& b)
{
	Matrix3 c{};
	for (int i = 0; i < 3; ++i)
		for (int j = 0; j < 3; ++j)
			c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
	return c;
}

double determinant(const Matrix3& m)
{
	return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

bool inverse(const Matrix3& m, Matrix3& out)
{
	const double det = determinant(m);
	if (!std::isfinite(det) || det == 0.0)
		return false;
	out = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
		(m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
		(m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
	for (const double v : out)
		if (!std::isfinite(v))
			return false;
	return true;
}

const Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The turn by |w| radians about w.
Matrix3 turnBy(const Vector3& w)
{
	const double angle = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
	if (!(angle > 0.0))
		return kIdentity;
	const double x = w[0] / angle, y = w[1] / angle, z = w[2] / angle;
	const double c = std::cos(angle), s = std::sin(angle), k = 1.0 - c;
	return {c + x * x * k, x * y * k - z * s, x * z * k + y * s, y * x * k + z * s, c + y * y * k, y * z * k - x * s, z * x * k - y * s, z * y * k + x * s, c + z * z * k};
}

// Memory for the arrays read at scattered places: large ones lie on whole huge pages and ask the
// kernel for them, so that a pass over scattered samples does not miss the page tables at every one.
template <typename T>
struct ScatteredAllocator
{
	using value_type = T;
	static constexpr std::size_t kHugePage = std::size_t{2} << 20;

	ScatteredAllocator() = default;
	template <typename U>
	ScatteredAllocator(const ScatteredAllocator<U>&) noexcept
	{
	}
	static bool large(std::size_t n) { return n * sizeof(T) >= 2 * kHugePage; }
	T* allocate(std::size_t n)
	{
		if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
			throw std::bad_alloc();
		if (!large(n))
			return std::allocator<T>().allocate(n);
		const std::size_t bytes = (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
		void* p = std::aligned_alloc(kHugePage, bytes);
		if (!p)
			throw std::bad_alloc();
		madvise(p, bytes, MADV_HUGEPAGE);
		return static_cast<T*>(p);
	}
	void deallocate(T* p, std::size_t n) noexcept
	{
		if (!large(n))
			std::allocator<T>().deallocate(p, n);
		else
			std::free(p);
	}
	template <typename U>
	bool operator==(const ScatteredAllocator<U>&) const noexcept
	{
		return true;
	}
	template <typename U>
	bool operator!=(const ScatteredAllocator<U>&) const noexcept
	{
		return false;
	}
};

// A volume on its lattice: voxel (i, j, k) sits at origin + toWorld * (i, j, k). Beside its values it
// carries, once a level is prepared, its world gradient, interleaved with the value per voxel.
struct Lattice
{
	std::array<int, 3> size{};
	Matrix3 toWorld{};
	Matrix3 toIndex{};
	Vector3 origin{};
	std::vector<float> values;
	std::vector<float, ScatteredAllocator<float>> sampled;  // value, gradient x, y, z per voxel
	// Label maps say nothing lies beyond their edge: there the background value holds. Other images
	// are unknown beyond their edge, and points there do not count.
	bool backgroundOutside = false;
	float background = 0.0f;

	std::size_t voxels() const { return static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * static_cast<std::size_t>(size[2]); }
	std::size_t index(int x, int y, int z) const
	{
		return (static_cast<std::size_t>(z) * static_cast<std::size_t>(size[1]) + static_cast<std::size_t>(y)) * static_cast<std::size_t>(size[0]) +
			static_cast<std::size_t>(x);
	}
	Vector3 world(double x, double y, double z) const
	{
		const Vector3 p = mapped(toWorld, {x, y, z});
		return {p[0] + origin[0], p[1] + origin[1], p[2] + origin[2]};
	}
	double spacing(int axis) const
	{
		return std::sqrt(toWorld[axis] * toWorld[axis] + toWorld[3 + axis] * toWorld[3 + axis] + toWorld[6 + axis] * toWorld[6 + axis]);
	}
};

bool toGrid(const Volume& volume, Lattice& grid, std::string& error)
{
	grid.size = volume.size;
	for (int a = 0; a < 3; ++a)
		for (int b = 0; b < 3; ++b)
			grid.toWorld[static_cast<std::size_t>(3 * a + b)] = volume.direction[static_cast<std::size_t>(3 * a + b)] * volume.spacing[static_cast<std::size_t>(b)];
	grid.origin = volume.origin;
	if (!inverse(grid.toWorld, grid.toIndex) || !std::isfinite(grid.origin[0] + grid.origin[1] + grid.origin[2]))
	{
		error = "an image's placement in the world is not finite or cannot be inverted";
		return false;
	}
	grid.values = volume.values;
	return true;
}

// A label map holds a few distinct whole numbers (labels over a background).
bool labelMap(const Volume& volume)
{
	constexpr std::size_t kMostLabels = 32;
	std::vector<float> seen;
	float last = std::numeric_limits<float>::quiet_NaN();
	for (const float v : volume.values)
	{
		if (v == last)
			continue;
		if (!std::isfinite(v) || v != std::floor(v))
			return false;
		last = v;
		if (std::find(seen.begin(), seen.end(), v) == seen.end())
		{
			if (seen.size() == kMostLabels)
				return false;
			seen.push_back(v);
		}
	}
	return seen.size() >= 2;
}

// How many voxels of the volume differ from its least value.
std::size_t contentVoxels(const Volume& volume)
{
	const float least = *std::min_element(volume.values.begin(), volume.values.end());
	return static_cast<std::size_t>(std::count_if(volume.values.begin(), volume.values.end(), [&](float v) { return v != least; }));
}

// The label map surrounded by `margin` voxels of its background (its least value).
void padWithBackground(Lattice& grid, int margin)
{
	const float background = *std::min_element(grid.values.begin(), grid.values.end());
	Lattice padded;
	padded.size = {grid.size[0] + 2 * margin, grid.size[1] + 2 * margin, grid.size[2] + 2 * margin};
	padded.values.assign(padded.voxels(), background);
	for (int z = 0; z < grid.size[2]; ++z)
		for (int y = 0; y < grid.size[1]; ++y)
			std::copy_n(grid.values.begin() + static_cast<std::ptrdiff_t>(grid.index(0, y, z)), grid.size[0],
				padded.values.begin() + static_cast<std::ptrdiff_t>(padded.index(margin, y + margin, z + margin)));
	grid.origin = grid.world(-margin, -margin, -margin);
	grid.size = padded.size;
	grid.values = std::move(padded.values);
	grid.backgroundOutside = true;
	grid.background = background;
}

// The weights of a Gaussian of `sigma` voxels out to three sigmas, summing to 1.
std::vector<float> gaussianWeights(double sigma)
{
	const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
	std::vector<float> weights(static_cast<std::size_t>(2 * radius + 1));
	double sum = 0.0;
	for (int k = -radius; k <= radius; ++k)
		sum += std::exp(-0.5 * k * k / (sigma * sigma));
	for (int k = -radius; k <= radius; ++k)
		weights[static_cast<std::size_t>(k + radius)] = static_cast<float>(std::exp(-0.5 * k * k / (sigma * sigma)) / sum);
	return weights;
}

// Gaussian smoothing along one axis, `sigma` in voxels, the edge value continued beyond the edge.
// Along y and z whole rows are weighed at once, so that the inner loop runs along memory.
void smoothAxis(Lattice& grid, int axis, double sigma)
{
	const int n = grid.size[static_cast<std::size_t>(axis)];
	if (!(sigma > 0.0) || n < 2)
		return;
	const std::vector<float> weights = gaussianWeights(sigma);
	const int radius = static_cast<int>(weights.size() / 2);
	const std::size_t nx = static_cast<std::size_t>(grid.size[0]);
	if (axis == 0)
	{
		std::vector<float> line(static_cast<std::size_t>(n + 2 * radius));
		for (std::size_t row = 0; row < grid.voxels() / nx; ++row)
		{
			float* first = grid.values.data() + row * nx;
			for (int k = 0; k < n + 2 * radius; ++k)
				line[static_cast<std::size_t>(k)] = first[std::clamp(k - radius, 0, n - 1)];
			for (int k = 0; k < n; ++k)
			{
				float v = 0.0f;
				for (int w = 0; w <= 2 * radius; ++w)
					v += weights[static_cast<std::size_t>(w)] * line[static_cast<std::size_t>(k + w)];
				first[k] = v;
			}
		}
		return;
	}
	// Rows of nx values, `rows` of them per block along the axis, `blocks` blocks; row k of a block
	// lies `stride` values after row k - 1.
	const std::size_t stride = axis == 1 ? nx : nx * static_cast<std::size_t>(grid.size[1]);
	const std::size_t blocks = axis == 1 ? static_cast<std::size_t>(grid.size[2]) : 1;
	const std::size_t rowsPerStep = axis == 1 ? 1 : static_cast<std::size_t>(grid.size[1]);
	std::vector<float> block(stride * static_cast<std::size_t>(n));
	for (std::size_t b = 0; b < blocks; ++b)
	{
		float* base = grid.values.data() + b * stride * static_cast<std::size_t>(n);
		std::copy(base, base + block.size(), block.begin());
		for (int k = 0; k < n; ++k)
		{
			float* out = base + static_cast<std::size_t>(k) * stride;
			std::fill(out, out + nx * rowsPerStep, 0.0f);
			for (int w = 0; w <= 2 * radius; ++w)
			{
				const float weight = weights[static_cast<std::size_t>(w)];
				const float* in = block.data() + static_cast<std::size_t>(std::clamp(k + w - radius, 0, n - 1)) * stride;
				for (std::size_t i = 0; i < nx * rowsPerStep; ++i)
					out[i] += weight * in[i];
			}
		}
	}
}

// The standard deviation of the noise in the image's values. The fourth difference along an axis
// (1, -4, 6, -4, 1) holds 70 times the variance of independent noise and next to nothing of content
// that is smooth over a few voxels; its median magnitude over the voxels keeps the content's edges
// out, and the quietest axis counts, so that content varying fast along one axis is not taken for
// noise. 0 where no axis has 5 voxels.
double noiseOf(const Lattice& grid)
{
	// Some 2^12 differences per axis, on a regular lattice of the voxels, give the median within a
	// few hundredths.
	const int step = std::max(1, static_cast<int>(std::lround(std::cbrt(static_cast<double>(grid.voxels()) / 4096.0))));
	double quietest = std::numeric_limits<double>::infinity();
	for (int axis = 0; axis < 3; ++axis)
	{
		const int n = grid.size[static_cast<std::size_t>(axis)];
		if (n < 5)
			continue;
		const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(grid.index(axis == 0 ? 1 : 0, axis == 1 ? 1 : 0, axis == 2 ? 1 : 0));
		std::array<int, 3> first{}, last{};
		for (std::size_t a = 0; a < 3; ++a)
		{
			first[a] = static_cast<int>(a) == axis ? 2 : 0;
			last[a] = static_cast<int>(a) == axis ? n - 3 : grid.size[a] - 1;
		}
		std::vector<double> magnitudes;
		for (int z = first[2]; z <= last[2]; z += step)
			for (int y = first[1]; y <= last[1]; y += step)
				for (int x = first[0]; x <= last[0]; x += step)
				{
					const float* v = grid.values.data() + grid.index(x, y, z);
					magnitudes.push_back(std::abs(static_cast<double>(v[-2 * stride]) - 4.0 * v[-stride] + 6.0 * v[0] - 4.0 * v[stride] + v[2 * stride]));
				}
		if (magnitudes.empty())
			continue;
		const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
		std::nth_element(magnitudes.begin(), middle, magnitudes.end());
		// The median magnitude of a normal variable is 0.6745 of its standard deviation.
		quietest = std::min(quietest, *middle / 0.6745 / std::sqrt(70.0));
	}
	return std::isfinite(quietest) ? quietest : 0.0;
}

// How much of a noise's standard deviation is left after smoothing by `sigma` voxels along each
// axis: the root of the sum of the squared weights, axis by axis.
double noiseLeftAfter(const std::array<double, 3>& sigma)
{
	double left = 1.0;
	for (const double s : sigma)
		if (s > 0.0)
		{
			double squares = 0.0;
			for (const float w : gaussianWeights(s))
				squares += static_cast<double>(w) * w;
			left *= std::sqrt(squares);
		}
	return left;
}

// The Gaussian of `world` mm smoothing the lattice, in each axis's own voxels.
std::array<double, 3> voxelsOf(const Lattice& grid, double world)
{
	return {world / grid.spacing(0), world / grid.spacing(1), world / grid.spacing(2)};
}

void smoothBy(Lattice& grid, const std::array<double, 3>& sigma)
{
	for (int a = 0; a < 3; ++a)
		smoothAxis(grid, a, sigma[static_cast<std::size_t>(a)]);
}

// Noise of more than this share of an image's range of values is smoothed away before the
// registration; quantisation and the rounding of smooth content stay far below it.
constexpr double kNoisyShare = 2e-3;
// The Gaussian that smooths noisy images, in the fixed image's voxels: it leaves a twentieth of
// independent noise.
constexpr double kNoiseSmoothing = 2.0;

bool noisy(const Lattice& grid, double noise)
{
	const auto [least, most] = std::minmax_element(grid.values.begin(), grid.values.end());
	return noise > kNoisyShare * (static_cast<double>(*most) - *least);
}

// Every `factors[a]`-th voxel along each axis a, the lattice widened to match.
Lattice shrunk(const Lattice& grid, const std::array<int, 3>& factors)
{
	Lattice out;
	out.backgroundOutside = grid.backgroundOutside;
	out.background = grid.background;
	for (std::size_t a = 0; a < 3; ++a)
		out.size[a] = (grid.size[a] - 1) / factors[a] + 1;
	for (int a = 0; a < 3; ++a)
		for (int b = 0; b < 3; ++b)
			out.toWorld[static_cast<std::size_t>(3 * a + b)] = grid.toWorld[static_cast<std::size_t>(3 * a + b)] * factors[static_cast<std::size_t>(b)];
	inverse(out.toWorld, out.toIndex);
	out.origin = grid.origin;
	out.values.reserve(out.voxels());
	for (int z = 0; z < out.size[2]; ++z)
		for (int y = 0; y < out.size[1]; ++y)
			for (int x = 0; x < out.size[0]; ++x)
				out.values.push_back(grid.values[grid.index(x * factors[0], y * factors[1], z * factors[2])]);
	return out;
}

// Value and world gradient (central differences, one-sided at the edges) interleaved per voxel.
void prepareSampling(Lattice& grid)
{
	grid.sampled.resize(4 * grid.voxels());
	const std::size_t stride[3] = {1, static_cast<std::size_t>(grid.size[0]), static_cast<std::size_t>(grid.size[0]) * static_cast<std::size_t>(grid.size[1])};
	std::size_t i = 0;
	for (int z = 0; z < grid.size[2]; ++z)
		for (int y = 0; y < grid.size[1]; ++y)
			for (int x = 0; x < grid.size[0]; ++x, ++i)
			{
				const int at[3] = {x, y, z};
				double d[3];
				for (int a = 0; a < 3; ++a)
				{
					const int n = grid.size[static_cast<std::size_t>(a)];
					if (n < 2)
					{
						d[a] = 0.0;
						continue;
					}
					const int lo = std::max(0, at[a] - 1), hi = std::min(n - 1, at[a] + 1);
					d[a] = (static_cast<double>(grid.values[i + static_cast<std::size_t>(hi - at[a]) * stride[a]]) -
							   grid.values[i - static_cast<std::size_t>(at[a] - lo) * stride[a]]) /
						(hi - lo);
				}
				// The world gradient is the index gradient through the transposed inverse.
				for (int a = 0; a < 3; ++a)
					grid.sampled[4 * i + 1 + static_cast<std::size_t>(a)] =
						static_cast<float>(grid.toIndex[static_cast<std::size_t>(a)] * d[0] + grid.toIndex[static_cast<std::size_t>(3 + a)] * d[1] +
							grid.toIndex[static_cast<std::size_t>(6 + a)] * d[2]);
				grid.sampled[4 * i] = grid.values[i];
			}
}

// Where world point p falls on the lattice: the offset of its cell's first corner in `sampled` and
// its place within the cell, or that it lies outside.
struct Located
{
	enum class Kind : unsigned char { Inside, Background, Unknown } kind = Kind::Unknown;
	std::size_t at = 0;
	float frac[3] = {0.0f, 0.0f, 0.0f};
};

inline Located locate(const Lattice& grid, const Vector3& p)
{
	Located out;
	const double rx = p[0] - grid.origin[0], ry = p[1] - grid.origin[1], rz = p[2] - grid.origin[2];
	const double u[3] = {grid.toIndex[0] * rx + grid.toIndex[1] * ry + grid.toIndex[2] * rz, grid.toIndex[3] * rx + grid.toIndex[4] * ry + grid.toIndex[5] * rz,
		grid.toIndex[6] * rx + grid.toIndex[7] * ry + grid.toIndex[8] * rz};
	int base[3];
	for (int a = 0; a < 3; ++a)
	{
		const int n = grid.size[static_cast<std::size_t>(a)];
		if (!(u[a] >= 0.0 && u[a] <= n - 1))
		{
			out.kind = grid.backgroundOutside ? Located::Kind::Background : Located::Kind::Unknown;
			return out;
		}
		base[a] = std::min(static_cast<int>(u[a]), std::max(0, n - 2));
		out.frac[a] = n < 2 ? 0.0f : static_cast<float>(u[a] - base[a]);
	}
	out.kind = Located::Kind::Inside;
	out.at = 4 * grid.index(base[0], base[1], base[2]);
	return out;
}

// The offsets in `sampled` from a cell's first corner to its neighbours along each axis (none
// along an axis of one voxel).
struct CellSteps
{
	std::size_t step[3];
	explicit CellSteps(const Lattice& grid)
		: step{grid.size[0] > 1 ? std::size_t{4} : 0, grid.size[1] > 1 ? 4 * static_cast<std::size_t>(grid.size[0]) : 0,
			  grid.size[2] > 1 ? 4 * static_cast<std::size_t>(grid.size[0]) * static_cast<std::size_t>(grid.size[1]) : 0}
	{
	}
};

// Asks for the memory of a located point's cell ahead of its interpolation.
inline void prefetchCell(const Lattice& grid, const CellSteps& steps, const Located& l)
{
	if (l.kind != Located::Kind::Inside)
		return;
	const float* c = grid.sampled.data() + l.at;
	const std::size_t* step = steps.step;
	for (const std::size_t row : {std::size_t{0}, step[1], step[2], step[1] + step[2]})
	{
		__builtin_prefetch(c + row);
		__builtin_prefetch(c + row + step[0] + 3);
	}
}

// The value and world gradient at a located point; false where it lies outside an image that is
// unknown there.
inline bool interpolate(const Lattice& grid, const CellSteps& steps, const Located& l, float& value, float gradient[3])
{
	if (l.kind != Located::Kind::Inside)
	{
		if (l.kind == Located::Kind::Unknown)
			return false;
		value = grid.background;
		gradient[0] = gradient[1] = gradient[2] = 0.0f;
		return true;
	}
	const std::size_t* step = steps.step;
	const float* frac = l.frac;
	const float* c = grid.sampled.data() + l.at;
	float out[4];
	for (int k = 0; k < 4; ++k)
	{
		const float c00 = c[k] + frac[0] * (c[step[0] + k] - c[k]);
		const float c10 = c[step[1] + k] + frac[0] * (c[step[1] + step[0] + k] - c[step[1] + k]);
		const float c01 = c[step[2] + k] + frac[0] * (c[step[2] + step[0] + k] - c[step[2] + k]);
		const float c11 = c[step[2] + step[1] + k] + frac[0] * (c[step[2] + step[1] + step[0] + k] - c[step[2] + step[1] + k]);
		const float c0 = c00 + frac[1] * (c10 - c00);
		const float c1 = c01 + frac[1] * (c11 - c01);
		out[k] = c0 + frac[2] * (c1 - c0);
	}
	value = out[0];
	gradient[0] = out[1];
	gradient[1] = out[2];
	gradient[2] = out[3];
	return true;
}

// The image's centre of mass and the axes of its second moments (columns, by ascending moment),
// weighting each voxel by its value above the image's least.
struct Moments
{
	Vector3 centre{};
	Matrix3 axes{};
	Vector3 spread{};
	bool valid = false;
};

Moments moments(const Lattice& grid)
{
	Moments m;
	const float least = *std::min_element(grid.values.begin(), grid.values.end());
	double mass = 0.0;
	std::array<double, 3> first{};
	std::array<double, 6> second{};
	std::size_t i = 0;
	for (int z = 0; z < grid.size[2]; ++z)
		for (int y = 0; y < grid.size[1]; ++y)
			for (int x = 0; x < grid.size[0]; ++x, ++i)
			{
				const double w = static_cast<double>(grid.values[i]) - least;
				if (!(w > 0.0))
					continue;
				// Index moments, taken to the world afterwards.
				const double p[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
				mass += w;
				for (int a = 0; a < 3; ++a)
					first[static_cast<std::size_t>(a)] += w * p[a];
				second[0] += w * p[0] * p[0];
				second[1] += w * p[0] * p[1];
				second[2] += w * p[0] * p[2];
				second[3] += w * p[1] * p[1];
				second[4] += w * p[1] * p[2];
				second[5] += w * p[2] * p[2];
			}
	if (!(mass > 0.0) || !std::isfinite(mass))
		return m;
	const Vector3 ci{first[0] / mass, first[1] / mass, first[2] / mass};
	m.centre = grid.world(ci[0], ci[1], ci[2]);
	const Matrix3 index{second[0] / mass - ci[0] * ci[0], second[1] / mass - ci[0] * ci[1], second[2] / mass - ci[0] * ci[2], second[1] / mass - ci[0] * ci[1],
		second[3] / mass - ci[1] * ci[1], second[4] / mass - ci[1] * ci[2], second[2] / mass - ci[0] * ci[2], second[4] / mass - ci[1] * ci[2],
		second[5] / mass - ci[2] * ci[2]};
	Matrix3 transposed{};
	for (int a = 0; a < 3; ++a)
		for (int b = 0; b < 3; ++b)
			transposed[static_cast<std::size_t>(3 * a + b)] = grid.toWorld[static_cast<std::size_t>(3 * b + a)];
	const Matrix3 world = times(times(grid.toWorld, index), transposed);
	Eigen::Matrix3d c;
	for (int a = 0; a < 3; ++a)
		for (int b = 0; b < 3; ++b)
			c(a, b) = world[static_cast<std::size_t>(3 * a + b)];
	// Eigenvalues come in ascending order, the eigenvectors as columns.
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(c);
	for (int a = 0; a < 3; ++a)
	{
		m.spread[static_cast<std::size_t>(a)] = eigen.eigenvalues()[a];
		for (int b = 0; b < 3; ++b)
			m.axes[static_cast<std::size_t>(3 * b + a)] = eigen.eigenvectors()(b, a);
	}
	m.valid = std::isfinite(m.spread[0]) && m.spread[0] > 0.0;
	return m;
}

// The proper turns that carry the fixed image's moment axes onto the moving one's, one for each
// choice of the axes' signs that keeps a turn, nearest no turn first.
std::vector<Matrix3> axesTurns(const Moments& fixed, const Moments& moving)
{
	std::vector<std::pair<double, Matrix3>> turns;
	for (int signs = 0; signs < 8; ++signs)
	{
		const double s[3] = {signs & 1 ? -1.0 : 1.0, signs & 2 ? -1.0 : 1.0, signs & 4 ? -1.0 : 1.0};
		Matrix3 r{};
		for (int a = 0; a < 3; ++a)
			for (int b = 0; b < 3; ++b)
				for (int k = 0; k < 3; ++k)
					r[static_cast<std::size_t>(3 * a + b)] += moving.axes[static_cast<std::size_t>(3 * a + k)] * s[k] * fixed.axes[static_cast<std::size_t>(3 * b + k)];
		if (determinant(r) > 0.0)
			turns.emplace_back(r[0] + r[4] + r[8], r);
	}
	std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
	std::vector<Matrix3> out;
	for (const auto& turn : turns)
		out.push_back(turn.second);
	return out;
}

// The moving content's size against the fixed one's, from their moments' spreads.
std::optional<double> sizeRatio(const Moments& fixed, const Moments& moving)
{
	if (!fixed.valid || !moving.valid)
		return std::nullopt;
	const double ratio = std::pow((moving.spread[0] * moving.spread[1] * moving.spread[2]) / (fixed.spread[0] * fixed.spread[1] * fixed.spread[2]), 1.0 / 6.0);
	return std::isfinite(ratio) && ratio > 0.0 ? std::optional<double>(ratio) : std::nullopt;
}

// The placement searched for: fixed point x goes to linear * (x - centre) + target.
struct Placement
{
	Matrix3 linear = kIdentity;
	Vector3 target{};
};

// What one pass over the samples gathers, for NP transform parameters: the sums that give the
// correlation and, for any gain and bias of the moving values, the Gauss-Newton system of the
// residual gain * moving + bias - fixed.
template <int NP>
struct Sums
{
	double n = 0, m = 0, f = 0, mm = 0, ff = 0, mf = 0;
	std::array<double, NP * NP> gg{};
	std::array<double, NP> g{}, gm{}, gf{};

	void add(const Sums& o)
	{
		n += o.n;
		m += o.m;
		f += o.f;
		mm += o.mm;
		ff += o.ff;
		mf += o.mf;
		for (std::size_t i = 0; i < gg.size(); ++i)
			gg[i] += o.gg[i];
		for (std::size_t i = 0; i < NP; ++i)
		{
			g[i] += o.g[i];
			gm[i] += o.gm[i];
			gf[i] += o.gf[i];
		}
	}
	double covariance() const { return mf - m * f / n; }
	double varianceM() const { return mm - m * m / n; }
	double varianceF() const { return ff - f * f / n; }
	// One minus the squared correlation where the correlation is positive; 1 and more otherwise.
	double cost() const
	{
		if (!(n > 8.0))
			return std::numeric_limits<double>::max();
		const double c = covariance(), vm = varianceM(), vf = varianceF();
		if (!(vm > 0.0) || !(vf > 0.0))
			return 1.0;
		const double rho = c / std::sqrt(vm * vf);
		if (!std::isfinite(rho))
			return std::numeric_limits<double>::max();
		return rho > 0.0 ? 1.0 - rho * rho : 1.0 - rho;
	}
};

// The misfit (one minus the squared correlation) that noise of these standard deviations in the
// fixed and the moving values alone leaves at the placement the sums were gathered at: the
// residual of the best gain and bias, the fixed noise plus the moving noise through the gain,
// against the fixed values' variance.
template <int NP>
double noiseMisfit(const Sums<NP>& s, double fixedNoise, double movingNoise)
{
	const double vm = s.varianceM(), vf = s.varianceF();
	if (!(s.n > 0.0) || !(vm > 0.0) || !(vf > 0.0))
		return 0.0;
	const double gain = s.covariance() / vm;
	return s.n * (fixedNoise * fixedNoise + gain * gain * movingNoise * movingNoise) / vf;
}

struct Samples
{
	std::vector<Vector3> offsets;  // x - centre
	std::vector<float> values;
	double reach = 1.0;            // the largest |x - centre|
	int stride = 1;                // every stride-th voxel of the level along each axis
};

// The fixed level's voxels on a regular lattice of at most `most` points.
Samples samplesOf(const Lattice& fixed, const Vector3& centre, double most)
{
	const double voxels = static_cast<double>(fixed.voxels());
	const int stride = std::max(1, static_cast<int>(std::ceil(std::cbrt(voxels / most) - 1e-9)));
	Samples s;
	double reach = 0.0;
	for (int z = 0; z < fixed.size[2]; z += stride)
		for (int y = 0; y < fixed.size[1]; y += stride)
			for (int x = 0; x < fixed.size[0]; x += stride)
			{
				const Vector3 p = fixed.world(x, y, z);
				const Vector3 d{p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]};
				s.offsets.push_back(d);
				s.values.push_back(fixed.values[fixed.index(x, y, z)]);
				reach = std::max(reach, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
			}
	s.reach = std::max(reach, 1e-9);
	s.stride = stride;
	return s;
}

unsigned workers()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	const int available = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(std::thread::hardware_concurrency());
	return static_cast<unsigned>(std::clamp(available, 1, 8));
}

// The sums over the samples at `placement`. NP 7: a similarity (turn, log scale, shift); NP 12: an
// affine map (the nine linear entries, shift). Passes of many samples are shared among the cores.
template <int NP>
Sums<NP> gather(const Lattice& moving, const Samples& samples, const Placement& placement)
{
	const CellSteps steps(moving);
	const auto range = [&](std::size_t begin, std::size_t end, Sums<NP>& s) {
		const Matrix3& a = placement.linear;
		// The samples are placed a block at a time and their cells asked for before any is
		// interpolated: the moving lattice is far larger than the caches, and the samples' cells
		// lie apart in it.
		// The next block is placed while the one before it is summed, so that its cells have come
		// by the time they are read.
		constexpr std::size_t kBlock = 16;
		Vector3 mappedOf[2][kBlock];
		Located locatedOf[2][kBlock];
		const auto place = [&](std::size_t first, std::size_t buffer) {
			const std::size_t count = std::min(kBlock, end - first);
			for (std::size_t k = 0; k < count; ++k)
			{
				const Vector3 q = mapped(a, samples.offsets[first + k]);
				mappedOf[buffer][k] = q;
				locatedOf[buffer][k] = locate(moving, {q[0] + placement.target[0], q[1] + placement.target[1], q[2] + placement.target[2]});
				prefetchCell(moving, steps, locatedOf[buffer][k]);
			}
		};
		if (begin < end)
			place(begin, 0);
		for (std::size_t first = begin, buffer = 0; first < end; first += kBlock, buffer ^= 1)
		{
			const std::size_t count = std::min(kBlock, end - first);
			if (first + kBlock < end)
				place(first + kBlock, buffer ^ 1);
			for (std::size_t k = 0; k < count; ++k)
			{
				const std::size_t i = first + k;
				const Vector3& d = samples.offsets[i];
				const Vector3& q = mappedOf[buffer][k];
				float mv;
				float gr[3];
				if (!interpolate(moving, steps, locatedOf[buffer][k], mv, gr))
					continue;
				const double m = mv, f = samples.values[i];
				s.n += 1.0;
				s.m += m;
				s.f += f;
				s.mm += m * m;
				s.ff += f * f;
				s.mf += m * f;
				double j[NP];
				if constexpr (NP == 7)
				{
					j[0] = q[1] * gr[2] - q[2] * gr[1];
					j[1] = q[2] * gr[0] - q[0] * gr[2];
					j[2] = q[0] * gr[1] - q[1] * gr[0];
					j[3] = q[0] * gr[0] + q[1] * gr[1] + q[2] * gr[2];
					j[4] = gr[0];
					j[5] = gr[1];
					j[6] = gr[2];
				}
				else
				{
					for (int r = 0; r < 3; ++r)
						for (int c = 0; c < 3; ++c)
							j[3 * r + c] = gr[r] * d[static_cast<std::size_t>(c)];
					j[9] = gr[0];
					j[10] = gr[1];
					j[11] = gr[2];
				}
				for (int p = 0; p < NP; ++p)
				{
					s.g[static_cast<std::size_t>(p)] += j[p];
					s.gm[static_cast<std::size_t>(p)] += j[p] * m;
					s.gf[static_cast<std::size_t>(p)] += j[p] * f;
					for (int q2 = p; q2 < NP; ++q2)
						s.gg[static_cast<std::size_t>(p * NP + q2)] += j[p] * j[q2];
				}
			}
		}
	};
	const std::size_t count = samples.offsets.size();
	const unsigned threads = count >= 16384 ? std::min<unsigned>(workers(), static_cast<unsigned>(count / 8192)) : 1;
	Sums<NP> total;
	if (threads <= 1)
		range(0, count, total);
	else
	{
		std::vector<Sums<NP>> parts(threads);
		std::vector<std::thread> pool;
		for (unsigned t = 1; t < threads; ++t)
			pool.emplace_back(range, count * t / threads, count * (t + 1) / threads, std::ref(parts[t]));
		range(0, count / threads, parts[0]);
		for (std::thread& thread : pool)
			thread.join();
		for (const Sums<NP>& part : parts)
			total.add(part);
	}
	for (int p = 0; p < NP; ++p)
		for (int q = 0; q < p; ++q)
			total.gg[static_cast<std::size_t>(p * NP + q)] = total.gg[static_cast<std::size_t>(q * NP + p)];
	return total;
}

// Solves the symmetric positive definite system h x = b (n unknowns) by Cholesky; false when h
// is not positive definite.
bool solve(std::vector<double> h, std::vector<double> b, int n, std::vector<double>& x)
{
	for (int j = 0; j < n; ++j)
	{
		double d = h[static_cast<std::size_t>(j * n + j)];
		for (int k = 0; k < j; ++k)
			d -= h[static_cast<std::size_t>(j * n + k)] * h[static_cast<std::size_t>(j * n + k)];
		if (!(d > 0.0))
			return false;
		d = std::sqrt(d);
		h[static_cast<std::size_t>(j * n + j)] = d;
		for (int i = j + 1; i < n; ++i)
		{
			double s = h[static_cast<std::size_t>(i * n + j)];
			for (int k = 0; k < j; ++k)
				s -= h[static_cast<std::size_t>(i * n + k)] * h[static_cast<std::size_t>(j * n + k)];
			h[static_cast<std::size_t>(i * n + j)] = s / d;
		}
	}
	for (int i = 0; i < n; ++i)
	{
		double s = b[static_cast<std::size_t>(i)];
		for (int k = 0; k < i; ++k)
			s -= h[static_cast<std::size_t>(i * n + k)] * b[static_cast<std::size_t>(k)];
		b[static_cast<std::size_t>(i)] = s / h[static_cast<std::size_t>(i * n + i)];
	}
	for (int i = n - 1; i >= 0; --i)
	{
		double s = b[static_cast<std::size_t>(i)];
		for (int k = i + 1; k < n; ++k)
			s -= h[static_cast<std::size_t>(k * n + i)] * b[static_cast<std::size_t>(k)];
		b[static_cast<std::size_t>(i)] = s / h[static_cast<std::size_t>(i * n + i)];
	}
	x = b;
	for (const double v : x)
		if (!std::isfinite(v))
			return false;
	return true;
}

// The placement moved by the step `x` of the parameters (Sums' order).
template <int NP>
Placement stepped(const Placement& p, const std::vector<double>& x)
{
	Placement out = p;
	if constexpr (NP == 7)
	{
		out.linear = times(turnBy({x[0], x[1], x[2]}), p.linear);
		const double scale = std::exp(x[3]);
		for (double& v : out.linear)
			v *= scale;
		for (std::size_t a = 0; a < 3; ++a)
			out.target[a] += x[4 + a];
	}
	else
	{
		for (std::size_t i = 0; i < 9; ++i)
			out.linear[i] += x[i];
		for (std::size_t a = 0; a < 3; ++a)
			out.target[a] += x[9 + a];
	}
	return out;
}

// How far the step `x` moves a sample at most from where the placement puts it.
template <int NP>
double reachOf(const std::vector<double>& x, const Placement& p, double reach)
{
	if constexpr (NP == 7)
	{
		const double scale = std::cbrt(std::abs(determinant(p.linear)));
		return (std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) + std::abs(x[3])) * reach * scale + std::sqrt(x[4] * x[4] + x[5] * x[5] + x[6] * x[6]);
	}
	else
	{
		double linear = 0.0;
		for (std::size_t i = 0; i < 9; ++i)
			linear += x[i] * x[i];
		return std::sqrt(linear) * reach + std::sqrt(x[9] * x[9] + x[10] * x[10] + x[11] * x[11]);
	}
}

// Levenberg-Marquardt on the residual gain * moving + bias - fixed, the gain and bias fitted
// along with the placement, a step taken only where it raises the correlation. Each step moves no
// sample by more than `longest` (the moving level's voxel), so that the search follows the
// nearest valley, and the search ends when its steps move no sample by `settled` (a share) of that.
// `last`, when given, receives the sums at the placement returned.
template <int NP>
Placement descend(const Lattice& moving, const Samples& samples, Placement p, double longest, int iterations, double& cost, double settled = 1e-3,
	Sums<NP>* last = nullptr)
{
	constexpr int N = NP + 2;
	Sums<NP> s = gather<NP>(moving, samples, p);
	cost = s.cost();
	double lambda = 1e-3;
	for (int iteration = 0; iteration < iterations && cost < std::numeric_limits<double>::max(); ++iteration)
	{
		const double vm = s.varianceM();
		if (!(vm > 0.0))
			break;
		const double gain = s.covariance() / vm;
		const double bias = (s.f - gain * s.m) / s.n;
		// The Gauss-Newton system in (parameters, gain, bias) for the residual r = gain m + bias - f
		// with Jacobian (gain j, m, 1).
		std::vector<double> h(static_cast<std::size_t>(N * N)), b(static_cast<std::size_t>(N));
		for (int i = 0; i < NP; ++i)
		{
			for (int k = 0; k < NP; ++k)
				h[static_cast<std::size_t>(i * N + k)] = gain * gain * s.gg[static_cast<std::size_t>(i * NP + k)];
			h[static_cast<std::size_t>(i * N + NP)] = h[static_cast<std::size_t>(NP * N + i)] = gain * s.gm[static_cast<std::size_t>(i)];
			h[static_cast<std::size_t>(i * N + NP + 1)] = h[static_cast<std::size_t>((NP + 1) * N + i)] = gain * s.g[static_cast<std::size_t>(i)];
			b[static_cast<std::size_t>(i)] = -gain * (gain * s.gm[static_cast<std::size_t>(i)] + bias * s.g[static_cast<std::size_t>(i)] - s.gf[static_cast<std::size_t>(i)]);
		}
		h[static_cast<std::size_t>(NP * N + NP)] = s.mm;
		h[static_cast<std::size_t>(NP * N + NP + 1)] = h[static_cast<std::size_t>((NP + 1) * N + NP)] = s.m;
		h[static_cast<std::size_t>((NP + 1) * N + NP + 1)] = s.n;
		b[static_cast<std::size_t>(NP)] = -(gain * s.mm + bias * s.m - s.mf);
		b[static_cast<std::size_t>(NP + 1)] = -(gain * s.m + bias * s.n - s.f);
		bool moved = false;
		double reach = 0.0;
		for (int attempt = 0; attempt < 12 && !moved; ++attempt)
		{
			std::vector<double> damped = h;
			for (int i = 0; i < N; ++i)
				damped[static_cast<std::size_t>(i * N + i)] *= 1.0 + lambda;
			std::vector<double> x;
			if (!solve(damped, b, N, x))
			{
				lambda *= 10.0;
				continue;
			}
			reach = reachOf<NP>(x, p, samples.reach);
			if (reach > longest)
				for (double& v : x)
					v *= longest / reach;
			const Placement trial = stepped<NP>(p, x);
			Sums<NP> t = gather<NP>(moving, samples, trial);
			const double c = t.cost();
			if (c < cost)
			{
				p = trial;
				s = t;
				cost = c;
				moved = true;
				lambda = std::max(lambda / 4.0, 1e-9);
			}
			else
			{
				lambda *= 8.0;
				if (reach < settled * longest)
					break;
			}
		}
		if (!moved || reach < settled * longest)
			break;
	}
	if (last)
		*last = s;
	return p;
}

// Per level, the shrink factor of each axis: halving per level from the finest (three levels for
// an image of 32 voxels or more along its longest axis), each axis shrunk only while it keeps
// 8 voxels, so that a thin slab is not cut down to nothing and a slice more or less changes little.
std::vector<std::array<int, 3>> pyramid(const std::array<int, 3>& size, int levels)
{
	std::vector<std::array<int, 3>> out(static_cast<std::size_t>(levels));
	for (int level = 0; level < levels; ++level)
		for (std::size_t a = 0; a < 3; ++a)
		{
			int f = 1 << (levels - 1 - level);
			while (f > 1 && size[a] / f < 8)
				f /= 2;
			out[static_cast<std::size_t>(level)][a] = f;
		}
	return out;
}

// The levels from coarsest to finest, each smoothed by a voxel of the finer level before it is
// shrunk; those of the moving image carry their gradients for sampling.
std::vector<Lattice> levelsOf(const Lattice& finest, const std::vector<std::array<int, 3>>& factors, bool forSampling)
{
	std::vector<Lattice> out(factors.size());
	out.back() = finest;
	for (std::size_t level = factors.size() - 1; level-- > 0;)
	{
		Lattice smoothed = out[level + 1];
		std::array<int, 3> relative{};
		for (std::size_t a = 0; a < 3; ++a)
		{
			relative[a] = factors[level][a] / factors[level + 1][a];
			if (relative[a] > 1)
				smoothAxis(smoothed, static_cast<int>(a), 1.0);
		}
		out[level] = shrunk(smoothed, relative);
	}
	if (forSampling)
		for (Lattice& grid : out)
			prepareSampling(grid);
	return out;
}

Placement about(const Matrix3& linear, double scale, const Vector3& target)
{
	Placement p;
	for (std::size_t i = 0; i < 9; ++i)
		p.linear[i] = scale * linear[i];
	p.target = target;
	return p;
}

std::string number(double v)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.3g", v);
	return text;
}

// Every axis of the linear part keeps a length within a factor of two of `scale`, and the part is
// finite and no reflection.
bool plausible(const Placement& p, double scale)
{
	for (const double v : p.linear)
		if (!std::isfinite(v))
			return false;
	for (const double v : p.target)
		if (!std::isfinite(v))
			return false;
	for (std::size_t b = 0; b < 3; ++b)
	{
		const double length = std::sqrt(p.linear[b] * p.linear[b] + p.linear[3 + b] * p.linear[3 + b] + p.linear[6 + b] * p.linear[6 + b]) / scale;
		if (!(length >= 0.5 && length <= 2.0))
			return false;
	}
	return determinant(p.linear) > 0.0;
}

// The longest side of the lattice's voxels: no step of the search moves a sample further.
double voxelOf(const Lattice& g)
{
	return std::max({g.spacing(0), g.spacing(1), g.spacing(2)});
}

Matrix3 transposed(const Matrix3& m)
{
	return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

// The turn of a similarity's linear part, its scale divided out.
Matrix3 rotationOf(const Matrix3& linear)
{
	const double scale = std::cbrt(determinant(linear));
	Matrix3 r = linear;
	for (double& v : r)
		v /= scale;
	return r;
}

// The angle of a turn, in radians.
double angleOf(const Matrix3& turn)
{
	return std::acos(std::clamp(0.5 * (turn[0] + turn[4] + turn[8] - 1.0), -1.0, 1.0));
}

// How far apart two placements turn the content, in radians.
double turnApart(const Placement& a, const Placement& b)
{
	return angleOf(times(rotationOf(a.linear), transposed(rotationOf(b.linear))));
}

// The half turn about a unit axis.
Matrix3 halfTurnAbout(const Vector3& axis)
{
	Matrix3 h{};
	for (std::size_t i = 0; i < 3; ++i)
		for (std::size_t j = 0; j < 3; ++j)
			h[3 * i + j] = 2.0 * axis[i] * axis[j] - (i == j ? 1.0 : 0.0);
	return h;
}

// The turn by `angle` (radians) about a unit axis.
Matrix3 turnAbout(const Vector3& axis, double angle)
{
	const double c = std::cos(angle), s = std::sin(angle);
	Matrix3 t{};
	for (std::size_t i = 0; i < 3; ++i)
		for (std::size_t j = 0; j < 3; ++j)
			t[3 * i + j] = (1.0 - c) * axis[i] * axis[j] + (i == j ? c : 0.0);
	t[1] -= s * axis[2];
	t[2] += s * axis[1];
	t[3] += s * axis[2];
	t[5] -= s * axis[0];
	t[6] -= s * axis[1];
	t[7] += s * axis[0];
	return t;
}

// An axis a half turn of content onto itself may have: one of its moments' own axes, about which
// such a turn is exact, or one of those that sample a plane, or every direction, where the
// moments leave the axes open.
struct HalfTurnAxis
{
	Vector3 axis{};
	bool own = true;
};

// Content that matches itself after a half turn does so about axes of its second moments. Where two
// moments are alike (within a tenth) their axes are no more than any two at right angles in
// their plane, and the half turns' axes are looked for in it every 15 degrees; where all three
// are alike, along the 13 axes of a cube about the moments' axes.
std::vector<HalfTurnAxis> halfTurnAxes(const Moments& m)
{
	const auto axis = [&](int k) {
		return Vector3{m.axes[static_cast<std::size_t>(k)], m.axes[static_cast<std::size_t>(3 + k)], m.axes[static_cast<std::size_t>(6 + k)]};
	};
	const auto alike = [&](int i, int j) {
		return std::abs(m.spread[static_cast<std::size_t>(i)] - m.spread[static_cast<std::size_t>(j)]) <=
			0.1 * std::max(m.spread[static_cast<std::size_t>(i)], m.spread[static_cast<std::size_t>(j)]);
	};
	const auto combined = [&](double a, double b, double c) {
		const Vector3 e0 = axis(0), e1 = axis(1), e2 = axis(2);
		Vector3 v{a * e0[0] + b * e1[0] + c * e2[0], a * e0[1] + b * e1[1] + c * e2[1], a * e0[2] + b * e1[2] + c * e2[2]};
		const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
		for (double& x : v)
			x /= length;
		return HalfTurnAxis{v, false};
	};
	if (alike(0, 1) && alike(1, 2))
	{
		std::vector<HalfTurnAxis> out;
		for (const auto& [a, b, c] : std::initializer_list<std::array<double, 3>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, -1, 0}, {1, 0, 1}, {1, 0, -1}, {0, 1, 1},
				 {0, 1, -1}, {1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {-1, 1, 1}})
			out.push_back(combined(a, b, c));
		return out;
	}
	for (const auto& [i, j, k] : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{1, 2, 0}, std::array<int, 3>{0, 2, 1}})
		if (alike(i, j))
		{
			std::vector<HalfTurnAxis> out{{axis(k), true}};
			for (int step = 0; step < 12; ++step)
			{
				const double angle = step * M_PI / 12.0;
				const double c = std::cos(angle), s = std::sin(angle);
				out.push_back(combined(i == 0 ? c : j == 0 ? s : 0.0, i == 1 ? c : j == 1 ? s : 0.0, i == 2 ? c : j == 2 ? s : 0.0));
			}
			return out;
		}
	return {{axis(0), true}, {axis(1), true}, {axis(2), true}};
}

// Placements closer than this (radians) are one.
constexpr double kSamePose = 2.0 * M_PI / 180.0;

// The most (radians) the affine stage may turn the content from where the similarity put it unless
// it matches far better (never, for content that fits as well in other placements): a shear of a
// tenth turns it by 3 degrees.
constexpr double kMostAffineTurn = 5.0 * M_PI / 180.0;

// The turn nearest a linear part (the rotation of its polar decomposition), never a reflection.
Matrix3 nearestTurn(const Matrix3& linear)
{
	const Eigen::Matrix3d a = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(linear.data());
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d u = svd.matrixU();
	if ((u * svd.matrixV().transpose()).determinant() < 0.0)
		u.col(2) = -u.col(2);
	Matrix3 out{};
	Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(out.data()) = u * svd.matrixV().transpose();
	return out;
}

// The turns of the lattice (in the world, about the content's centre, the identity left out) that
// carry every voxel of content (those above the least value) exactly onto one of the same value:
// content of a few voxels matches itself after each of them voxel for voxel, whatever the shape it
// was drawn of, and a placement that fits it fits as well composed with any of them. Only turns
// that swap axes of the same spacing are turns in the world.
std::vector<Matrix3> exactLatticeTurns(const Lattice& grid)
{
	std::vector<Matrix3> turns;
	if (grid.values.empty())
		return turns;
	const float least = *std::min_element(grid.values.begin(), grid.values.end());
	std::vector<std::array<int, 3>> content;
	std::array<double, 3> sum{};
	for (int z = 0; z < grid.size[2]; ++z)
		for (int y = 0; y < grid.size[1]; ++y)
			for (int x = 0; x < grid.size[0]; ++x)
				if (grid.values[grid.index(x, y, z)] != least)
				{
					content.push_back({x, y, z});
					sum[0] += x;
					sum[1] += y;
					sum[2] += z;
				}
	if (content.empty())
		return turns;
	// The content's centre, in voxels.
	std::array<double, 3> centre{};
	for (std::size_t a = 0; a < 3; ++a)
		centre[a] = sum[a] / static_cast<double>(content.size());
	const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	for (const auto& order : orders)
		for (int signs = 0; signs < 8; ++signs)
		{
			Matrix3 q{};
			for (int r = 0; r < 3; ++r)
				q[static_cast<std::size_t>(3 * r + order[r])] = (signs >> r) & 1 ? -1.0 : 1.0;
			if (!(determinant(q) > 0.0) || q == kIdentity)
				continue;
			bool alikeSpacing = true;
			for (int r = 0; r < 3; ++r)
				alikeSpacing = alikeSpacing && std::abs(grid.spacing(r) - grid.spacing(order[r])) <= 1e-9 * grid.spacing(r);
			if (!alikeSpacing)
				continue;
			const bool keeps = std::all_of(content.begin(), content.end(), [&](const std::array<int, 3>& v) {
				std::array<int, 3> w{};
				for (std::size_t r = 0; r < 3; ++r)
				{
					// centre + q (v - centre)
					double to = centre[r];
					for (std::size_t c = 0; c < 3; ++c)
						to += q[3 * r + c] * (v[c] - centre[c]);
					const double rounded = std::round(to);
					if (std::abs(to - rounded) > 1e-6 || rounded < 0.0 || rounded > grid.size[r] - 1)
						return false;
					w[r] = static_cast<int>(rounded);
				}
				return grid.values[grid.index(w[0], w[1], w[2])] == grid.values[grid.index(v[0], v[1], v[2])];
			});
			if (!keeps)
				continue;
			// In the world: toWorld q toWorld^-1, a turn where the axes it swaps are as long.
			Matrix3 world = times(times(grid.toWorld, q), grid.toIndex);
			const Matrix3 r = rotationOf(world);
			const Matrix3 check = times(r, transposed(r));
			bool orthogonal = true;
			for (std::size_t i = 0; i < 9; ++i)
				orthogonal = orthogonal && std::abs(check[i] - kIdentity[i]) < 1e-6;
			if (orthogonal)
				turns.push_back(world);
		}
	return turns;
}

// Whether a misfit is as small as the best one: the sampling of the same content on other
// lattices, or its noise, changes the misfit of equally good placements by a few hundredths of it,
// while a feature that tells two of them apart, a voxel or more across, changes it by far more.
bool fitsAsWell(double misfit, double best)
{
	return misfit <= 1.25 * best + 1e-6;
}

// The misfit of placements that carry the same voxels exactly onto each other: rounding alone.
constexpr double kExactMisfit = 1e-9;

// The placements that fit as well as the best.
struct EquallyFitting
{
	Placement kept;  // the one turned least
	double cost = 0.0;
	std::vector<Placement> others;  // nearest no turn first
};

// Content that matches itself after a turn fits in as many placements as it has such turns, and
// the search has found one of them, whichever its start led to. The others are looked for from
// `p` (of misfit `cost` on the `finest` samples) composed with the half turns the content may
// match itself after (halfTurnAxes): each is aligned on the coarsest level, to reach its valley,
// then on `few` of the finest level's samples and, where it fits about as well there, on all of
// them, where they are weighed. The turns between those that fit as well as the best, and what
// they combine to (a cube has 24), give the rest, each tried on the few samples. Of all that fit
// as well, the one turned least from the moving image's own placement is kept, once it fits as
// well aligned on all the samples. `latticeTurns` (exactLatticeTurns of the fixed content) are
// tried from `p` as well: the probes above reach only some of them where the content's moments
// are alike every way and its lattice is turned off the axes they sample, and what the ones found
// combine to may be a part of them only. The starts that matched the coarsest level about as well as the
// one the search went on from (`tiedStarts`) lead to valleys of their own, which are looked for
// alike: content nearly round, whose few small features decide its turn, matches the coarsest level
// about as well in every start, and the one taken first may lead to a valley that only
// approximates the fit a start of the others reaches exactly.
EquallyFitting equallyFitting(const std::vector<Lattice>& movingLevels, const Samples& finest, const Samples& coarse, const Samples& few, const Moments& fixedMoments,
	const Placement& p, double cost, const std::vector<Placement>& tiedStarts, const std::vector<Matrix3>& latticeTurns)
{
	constexpr int kSteps = 40;
	const Lattice& coarsest = movingLevels.front();
	const Lattice& finestLevel = movingLevels.back();
	// The placements weighed on all the samples, with their misfits there.
	std::vector<std::pair<Placement, double>> found{{p, cost}};
	const auto known = [&](const Placement& q) {
		return std::any_of(found.begin(), found.end(), [&](const auto& f) { return turnApart(f.first, q) < kSamePose; });
	};
	// `p` is aligned on all the samples of the finest level: on a few of them it is as good as
	// aligned too.
	const double reference = gather<7>(finestLevel, few, p).cost();
	const double coarseReference = gather<7>(coarsest, coarse, p).cost();
	// About a moment's own axis the half turn of content alike under it lands where it fits: one
	// that leaves the content far off is no turn onto itself, and is not aligned. Of the axes that
	// sample a plane or every direction, those whose half turns leave the content least far off
	// on the coarsest level are aligned.
	constexpr std::size_t kMostSampledAxes = 4;
	std::vector<Placement> probes;
	std::vector<std::pair<double, Placement>> sampled;
	for (const HalfTurnAxis& candidate : halfTurnAxes(fixedMoments))
	{
		Placement q = p;
		q.linear = times(p.linear, halfTurnAbout(candidate.axis));
		if (known(q))
			continue;
		if (!candidate.own)
			sampled.emplace_back(gather<7>(coarsest, coarse, q).cost(), q);
		else if (gather<7>(finestLevel, few, q).cost() <= 2.0 * reference + 0.01)
			probes.push_back(q);
	}
	std::stable_sort(sampled.begin(), sampled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
	for (std::size_t k = 0; k < sampled.size() && k < kMostSampledAxes; ++k)
		probes.push_back(sampled[k].second);
	// Content whose moments are alike across one axis may match itself after a turn about that
	// axis by a side's angle (a prism or a pyramid of three to eight sides), which no half turn
	// gives: such a turn that lands about as well as `p` is aligned too. Where all three moments
	// are alike, each of their axes may be such an axis: a small ball of voxels with a knob along a
	// lattice axis matches itself after a quarter turn about it, and half turns never reach that.
	const std::vector<HalfTurnAxis> candidates = halfTurnAxes(fixedMoments);
	std::vector<Vector3> sideAxes;
	if (candidates.size() > 3 && candidates.front().own)
		sideAxes.push_back(candidates.front().axis);
	else if (candidates.size() == 13)
		for (std::size_t k = 0; k < 3; ++k)
			sideAxes.push_back(candidates[k].axis);
	for (const Vector3& axis : sideAxes)
		for (int sides = 3; sides <= 8; ++sides)
		{
			Placement q = p;
			q.linear = times(p.linear, turnAbout(axis, 2.0 * M_PI / sides));
			if (!known(q) && gather<7>(finestLevel, few, q).cost() <= 2.0 * reference + 0.01)
				probes.push_back(q);
		}
	// Content that a turn of its lattice carries voxel for voxel onto itself fits exactly as well
	// after it, whether or not its moments or sides suggest that turn (three voxels in an L match
	// themselves after a half turn about their diagonal).
	for (const Matrix3& turn : latticeTurns)
	{
		Placement q = p;
		q.linear = times(p.linear, turn);
		if (!known(q))
			probes.push_back(q);
	}
	// The placement at no turn from the moving image's own, where `p` is turned: the search
	// reaches the valley nearest it, which is the one turned least wherever it lies within the
	// valley's reach.
	if (angleOf(rotationOf(p.linear)) >= kSamePose)
	{
		const Placement q = about(kIdentity, std::cbrt(determinant(p.linear)), p.target);
		probes.push_back(q);
	}
	probes.insert(probes.end(), tiedStarts.begin(), tiedStarts.end());
	for (Placement q : probes)
	{
		double misfit = std::numeric_limits<double>::max();
		// A probe that already carries the moving voxels exactly onto the fixed ones (the same
		// content, turned by a turn of its lattice that keeps it) sits at the bottom of its valley.
		// The coarsest level, whose axes are shrunk by different factors, may keep none of those
		// turns: aligning it there would only draw it out of the valley and lose it.
		const bool exact = gather<7>(finestLevel, few, q).cost() <= kExactMisfit;
		if (!exact)
		{
			q = descend<7>(coarsest, coarse, q, voxelOf(coarsest), kSteps, misfit);
			// The coarsest level samples the same content differently in every placement: only a
			// misfit far above its own there tells a turn that is no turn onto itself.
			if (!(misfit <= 4.0 * coarseReference + 0.02))
				continue;
		}
		if (known(q))
			continue;
		q = descend<7>(finestLevel, few, q, voxelOf(finestLevel), kSteps, misfit);
		// A few thousand samples judge the fit more roughly than all of them.
		if (!(misfit <= 2.0 * reference + 1e-6) || known(q))
			continue;
		q = descend<7>(finestLevel, finest, q, voxelOf(finestLevel), kSteps, misfit);
		if (!known(q))
			found.emplace_back(q, misfit);
	}
	std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
	const double best = found.front().second;
	// The placements that fit as well, and whether they were weighed on all the samples.
	struct Fitting
	{
		Placement placement;
		bool weighed = true;
	};
	std::vector<Fitting> fitting;
	for (const auto& f : found)
		if (fitsAsWell(f.second, best))
			fitting.push_back({f.first, true});
	const auto fits = [&](const Placement& q) {
		return std::any_of(fitting.begin(), fitting.end(), [&](const Fitting& f) { return turnApart(f.placement, q) < kSamePose; });
	};
	if (fitting.size() > 1)
	{
		// The content's turns onto itself, as the turns between the placements that fit.
		const Placement first = fitting.front().placement;
		const Matrix3 anchor = transposed(rotationOf(first.linear));
		std::vector<Matrix3> turns;
		const auto addTurn = [&](const Matrix3& t) {
			if (angleOf(t) < kSamePose || std::any_of(turns.begin(), turns.end(), [&](const Matrix3& u) { return angleOf(times(t, transposed(u))) < kSamePose; }))
				return;
			turns.push_back(t);
		};
		for (std::size_t i = 1; i < fitting.size(); ++i)
			addTurn(times(anchor, rotationOf(fitting[i].placement.linear)));
		constexpr std::size_t kMostTurns = 24;
		for (std::size_t i = 0; i < turns.size() && turns.size() < kMostTurns; ++i)
			for (std::size_t j = 0; j <= i && turns.size() < kMostTurns; ++j)
			{
				addTurn(times(turns[i], turns[j]));
				addTurn(times(turns[j], turns[i]));
			}
		const double bestOnFew = gather<7>(finestLevel, few, first).cost();
		for (const Matrix3& t : turns)
		{
			Placement q = first;
			q.linear = times(first.linear, t);
			if (fits(q))
				continue;
			double misfit = std::numeric_limits<double>::max();
			q = descend<7>(finestLevel, few, q, voxelOf(finestLevel), kSteps, misfit);
			if (fitsAsWell(misfit, bestOnFew) && !fits(q))
				fitting.push_back({q, false});
		}
	}
	std::stable_sort(fitting.begin(), fitting.end(), [](const Fitting& a, const Fitting& b) {
		return angleOf(rotationOf(a.placement.linear)) < angleOf(rotationOf(b.placement.linear));
	});
	// The one kept is aligned on all the samples to the end, and further than the search's own
	// result, since it comes from a few; one tried on a few samples only that does not fit as well
	// on all of them is dropped.
	EquallyFitting out;
	std::size_t kept = 0;
	for (; kept < fitting.size(); ++kept)
	{
		const Fitting& f = fitting[kept];
		double misfit = cost;
		const Placement aligned = turnApart(f.placement, p) < kSamePose ? p : descend<7>(finestLevel, finest, f.placement, voxelOf(finestLevel), 100, misfit, 1e-5);
		if (f.weighed || fitsAsWell(misfit, best))
		{
			out.kept = aligned;
			out.cost = misfit;
			break;
		}
	}
	for (std::size_t i = kept + 1; i < fitting.size(); ++i)
		out.others.push_back(fitting[i].placement);
	return out;
}

// The placement as the map of fixed world points to moving ones, 4x4 row-major.
std::array<double, 16> transformOf(const Placement& p, const Vector3& centre)
{
	std::array<double, 16> transform{};
	const Vector3 shift = mapped(p.linear, centre);
	for (std::size_t a = 0; a < 3; ++a)
	{
		for (std::size_t b = 0; b < 3; ++b)
			transform[4 * a + b] = p.linear[3 * a + b];
		transform[4 * a + 3] = p.target[a] - shift[a];
	}
	transform[15] = 1.0;
	return transform;
}

}

bool linearRegistration(const Volume& fixed, const Volume& moving, bool affine, std::array<double, 16>& transform, std::string& error,
	std::vector<std::array<double, 16>>* alsoFitting)
{
	if (alsoFitting)
		alsoFitting->clear();
	for (const Volume* v : {&fixed, &moving})
	{
		const std::size_t n = static_cast<std::size_t>(std::max(0, v->size[0])) * static_cast<std::size_t>(std::max(0, v->size[1])) *
			static_cast<std::size_t>(std::max(0, v->size[2]));
		if (n == 0 || v->values.size() != n)
		{
			error = "volumes do not match their size";
			return false;
		}
		for (const float value : v->values)
			if (!std::isfinite(value))
			{
				error = "an image holds values that are not finite";
				return false;
			}
	}
	try
	{
		Lattice f, m;
		if (!toGrid(fixed, f, error) || !toGrid(moving, m, error))
			return false;
		const std::vector<Matrix3> fixedLatticeTurns = exactLatticeTurns(f);
		// The standard deviations of the noise in the images as registered (label maps have none).
		double fixedNoise = 0.0, movingNoise = 0.0;
		// The Gaussian the fixed image was smoothed by against noise, in its voxels along each axis.
		std::array<double, 3> fixedSmoothing{};
		// Label maps of one voxel each: points of their voxels' size.
		bool voxelEach = false;
		if (labelMap(fixed) && labelMap(moving))
		{
			voxelEach = contentVoxels(fixed) == 1 && contentVoxels(moving) == 1;
			// A label map ends where its labels end: with a margin of background about it, its
			// placement is determined across a slab of few slices as well as along it, and the
			// smoothing of its steps (to give the search a slope) has room on every side.
			constexpr int kMargin = 4;
			padWithBackground(f, kMargin);
			padWithBackground(m, kMargin);
			for (Lattice* g : {&f, &m})
				for (int a = 0; a < 3; ++a)
					smoothAxis(*g, a, 1.0);
		}
		else
		{
			for (const Lattice* g : {&f, &m})
			{
				const int thinnest = std::min({g->size[0], g->size[1], g->size[2]});
				if (thinnest < 4)
				{
					error = "an image is only " + std::to_string(thinnest) + (thinnest == 1 ? " voxel" : " voxels") +
						" thick along an axis, too few to determine how it turns out of that plane and where it lies across it";
					return false;
				}
			}
			fixedNoise = noiseOf(f);
			movingNoise = noiseOf(m);
			if (noisy(f, fixedNoise) || noisy(m, movingNoise))
			{
				// Interpolating noise between voxels averages it: unsmoothed, the correlation would
				// favour placements that put the samples between the moving voxels, half a voxel
				// off. Both images are smoothed by the same Gaussian in the world, the moving one's
				// widened by the images' size ratio so that a scaled copy stays a scaled copy.
				const double world = kNoiseSmoothing * std::max({f.spacing(0), f.spacing(1), f.spacing(2)});
				Lattice fs = f, ms = m;
				smoothBy(fs, voxelsOf(fs, world));
				smoothBy(ms, voxelsOf(ms, world));
				const double ratio = sizeRatio(moments(fs), moments(ms)).value_or(1.0);
				const std::array<double, 3> fixedSigma = voxelsOf(f, world), movingSigma = voxelsOf(m, world * ratio);
				f = std::move(fs);
				smoothBy(m, movingSigma);
				fixedNoise *= noiseLeftAfter(fixedSigma);
				fixedSmoothing = fixedSigma;
				movingNoise *= noiseLeftAfter(movingSigma);
			}
		}

		// Rotation and scale act about the fixed centre of mass (the fixed image's middle without
		// one). The search starts from the best placement, by the correlation on the coarsest
		// level, of: as placed; the centres of mass matched; and the axes of the images' second
		// moments matched as well, for each choice of their signs, which brings any turn, up to a
		// half turn, within the search's reach. The moments' spreads give the images' size ratio,
		// at which every start but the first is taken. Of starts that match alike (a flip of a
		// symmetric shape's axes), the first in that order is taken.
		Vector3 centre = f.world(0.5 * (f.size[0] - 1), 0.5 * (f.size[1] - 1), 0.5 * (f.size[2] - 1));
		const Moments mf = moments(f);
		const Moments mm = moments(m);
		double scale = 1.0;
		std::vector<Placement> starts{about(kIdentity, 1.0, centre)};
		if (mf.valid && mm.valid)
		{
			centre = mf.centre;
			scale = sizeRatio(mf, mm).value_or(1.0);
			starts = {about(kIdentity, 1.0, centre), about(kIdentity, 1.0, mm.centre), about(kIdentity, scale, mm.centre)};
			for (const Matrix3& turn : axesTurns(mf, mm))
				starts.push_back(about(turn, scale, mm.centre));
			// A voxel of one label matches one of the other, at their size ratio, only where their
			// lattices' axes meet: turned otherwise, the smoothed cube fits a little better a little
			// smaller or larger, and the search would keep that scale. The turn of a point is open.
			if (voxelEach)
				starts.push_back(about(times(nearestTurn(m.toWorld), transposed(nearestTurn(f.toWorld))), scale, mm.centre));
		}

		// The other starts that matched the coarsest level about as well as the one taken.
		std::vector<Placement> tiedStarts;
		const int longestAxis = std::max({f.size[0], f.size[1], f.size[2]});
		int levels = 1;
		while (levels < 3 && longestAxis >= (8 << levels))
			++levels;
		const auto fixedFactors = pyramid(f.size, levels);
		const auto movingFactors = pyramid(m.size, levels);
		std::vector<Lattice> fixedLevels = levelsOf(f, fixedFactors, false);
		std::vector<Lattice> movingLevels = levelsOf(m, movingFactors, true);
		// The metric samples at most kSamples voxels of a level, spread evenly over it: a large image
		// costs no more per step than a mid-sized one. Identical content still matches exactly at
		// the true placement, whichever voxels are sampled.
		constexpr double kSamples = 32768.0;

		{
			const Samples coarse = samplesOf(fixedLevels.front(), centre, kSamples);
			std::vector<double> costs;
			for (const Placement& start : starts)
				costs.push_back(gather<7>(movingLevels.front(), coarse, start).cost());
			const double best = *std::min_element(costs.begin(), costs.end());
			if (!(best < std::numeric_limits<double>::max()))
			{
				error = "the images do not overlap";
				return false;
			}
			std::vector<Placement> tied;
			for (std::size_t i = 0; i < starts.size(); ++i)
				if (costs[i] <= best + 1e-3)
					tied.push_back(starts[i]);
			starts = {tied.front()};
			// A label of one voxel each is a point, whose every turn is open: the starts only tell
			// where the lattices meet, which its size is kept at whatever turn the search ends on.
			if (!voxelEach)
				tiedStarts.assign(tied.begin() + 1, tied.end());
		}
		Placement p = starts.front();
		const double startScale = std::cbrt(determinant(p.linear));
		double cost = std::numeric_limits<double>::max();
		std::vector<Samples> levelSamples;
		// The sums at the placement found, on the finest level.
		Sums<7> atFinest;
		for (std::size_t level = 0; level < fixedLevels.size(); ++level)
		{
			levelSamples.push_back(samplesOf(fixedLevels[level], centre, kSamples));
			p = descend<7>(movingLevels[level], levelSamples.back(), p, voxelOf(movingLevels[level]), 100, cost, 1e-3, &atFinest);
		}
		const Samples& finest = levelSamples.back();
		if (!(cost < std::numeric_limits<double>::max()))
		{
			error = "the images do not overlap";
			return false;
		}
		if (!(cost < 1.0))
		{
			error = "the images do not match at any placement the search reached (their correlation is not positive)";
			return false;
		}
		// Correlation cannot tell content from content squeezed into a near-constant patch: a
		// result that shrinks or stretches by more than a factor of two against the scale it
		// started from (1, or the size ratio of the images' moments) is such a collapse, and is
		// refused rather than replaced by the start.
		if (!plausible(p, startScale))
		{
			error = "the best match found stretches or squeezes the moving content by more than a factor of two against the scale it started from (" +
				number(std::cbrt(std::abs(determinant(p.linear)))) + " against " + number(startScale) + "), so it is refused";
			return false;
		}
		// Whether the content fits as well in other placements than the one kept.
		bool alikeElsewhere = false;
		if (mf.valid)
		{
			// The placements that fit as well are looked for on a few thousand samples first.
			constexpr double kProbeSamples = 4096.0;
			EquallyFitting alike = equallyFitting(movingLevels, finest, samplesOf(fixedLevels.front(), centre, kProbeSamples),
				samplesOf(fixedLevels.back(), centre, kProbeSamples), mf, p, cost, tiedStarts, fixedLatticeTurns);
			if (turnApart(alike.kept, p) >= kSamePose)
				atFinest = gather<7>(movingLevels.back(), finest, alike.kept);
			p = alike.kept;
			cost = alike.cost;
			alikeElsewhere = !alike.others.empty();
			if (alsoFitting)
				for (const Placement& other : alike.others)
					alsoFitting->push_back(transformOf(other, centre));
		}
		if (affine)
		{
			// The affine search refines the similarity, which its few well-constrained parameters
			// find reliably, on the finest level. Its five further parameters always fit a little
			// of the noise and of what the lattices' sampling makes of the same content, and that
			// small gain would shear the result. It is kept only where it removes a fifth or more
			// of the misfit the noise leaves unexplained, and where its gain is twenty times what
			// five parameters fitted to pure noise take on average (their share of the independent
			// draws of it); now and then such a fit takes seven times that. Where the content fits
			// as well in other placements, the affine part may not turn it further than
			// kMostAffineTurn from the one kept, the one turned least: on an image too coarse to
			// tell those placements apart well, it would fit the lattices instead. Elsewhere it
			// turns the content that far from the similarity only where it removes half or more of
			// that misfit: a real stretch, which the similarity meets with a turn of its own, is
			// matched nearly whole by the affine map, while a shear fitted to how two lattices draw
			// a small label map (its staircases leave a misfit no noise explains) removes a fifth
			// or so and turns the result by several degrees.
			double affineCost = cost;
			const Placement a = descend<12>(movingLevels.back(), finest, p, voxelOf(movingLevels.back()), 100, affineCost);
			const double explained = noiseMisfit(atFinest, fixedNoise, movingNoise);
			// Smoothed noise is alike over the Gaussian's width: the samples hold fewer independent
			// draws of it than there are samples.
			double drawsPerSample = 1.0;
			for (const double sigma : fixedSmoothing)
				drawsPerSample /= std::max(1.0, 2.0 * std::sqrt(M_PI) * sigma / finest.stride);
			const double independent = atFinest.n * drawsPerSample;
			const double gain = cost - affineCost;
			const double unexplained = std::max(cost - explained, 0.0);
			const bool turnedFar = angleOf(times(nearestTurn(a.linear), transposed(rotationOf(p.linear)))) > kMostAffineTurn;
			if (gain > 0.2 * unexplained && gain > 100.0 * explained / independent && plausible(a, startScale) &&
				!(turnedFar && (alikeElsewhere || !(gain >= 0.5 * unexplained))))
				p = a;
		}
		// A label of one voxel tells its size by that voxel alone, at the size ratio of the two
		// lattices' voxels: turned off the axes where their lattices meet (its turn is open), the
		// smoothed cube fits a little better a little larger or smaller, which is no measurement.
		if (voxelEach)
			p = about(nearestTurn(p.linear), scale, p.target);
		transform = transformOf(p, centre);
		return true;
	}
	catch (const std::bad_alloc&)
	{
		error = "not enough memory for the images";
		return false;
	}
	catch (const std::exception& e)
	{
		error = e.what();
		return false;
	}
}

}
