#include "host/registration/DemonsField.h"

#include "host/image/ImageMemory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace Talvenor::DemonsField {

namespace {

// The workspace of one registration takes image memory, on huge pages where the system grants
// them: faulted in four kilobytes at a time, it cost more than a tenth of the arithmetic.
using Buffer = std::vector<float, ImageMemory::Allocator<float>>;

constexpr std::size_t levelCount = 3;
constexpr int iterations[levelCount] = {60, 30, 8};
// The field's Gaussian, variance in voxels squared; every Gaussian kernel (the pyramid's too) is
// grown until it holds all but kernelError of its mass, with at most kernelMaximumWidth
// coefficients on a side.
constexpr double smoothingVariance = 1.0;
constexpr double kernelError = 0.1;
constexpr std::size_t kernelMaximumWidth = 30;
// ESM forces: the largest step in voxels, and the squarings of the exponential it implies,
// ceil(2 + log2(2)).
constexpr double maximumStep = 2.0;
constexpr int squarings = 3;
constexpr double intensityThreshold = 0.001;
constexpr double denominatorThreshold = 1e-9;
// A warped moving value that fell outside the moving volume: no force there.
constexpr float outsideValue = std::numeric_limits<float>::max();

// I_n(x), the modified Bessel function of the first kind, by its power series.
double besselI(int n, double x)
{
	const double half = 0.5 * x;
	double term = 1.0;
	for (int k = 1; k <= n; ++k)
		term *= half / k;
	double sum = term;
	for (int k = 1; k < 1000 && term > sum * 1e-17; ++k)
	{
		term *= half * half / (k * static_cast<double>(k + n));
		sum += term;
	}
	return sum;
}

// The discrete Gaussian kernel exp(-v) I_k(v) of that variance, from the centre outwards, grown
// until both sides hold 1 - kernelError of the mass and then normalised (ITK's GaussianOperator).
std::vector<float> halfKernel(double variance)
{
	const double decay = std::exp(-variance);
	std::vector<double> c{decay * besselI(0, variance), decay * besselI(1, variance)};
	double sum = c[0] + 2.0 * c[1];
	while (sum < 1.0 - kernelError)
	{
		c.push_back(decay * besselI(static_cast<int>(c.size()), variance));
		sum += 2.0 * c.back();
		if (c.back() <= 0.0 || c.size() > kernelMaximumWidth)
			break;
	}
	std::vector<float> kernel;
	for (double v : c)
		kernel.push_back(static_cast<float>(v / sum));
	return kernel;
}

// One level of the pyramid: voxel (i, j, k) sits at origin + spacing * (i, j, k).
struct Level
{
	std::array<int, 3> n{};
	double spacing = 1.0;
	std::array<double, 3> origin{};

	std::size_t count() const { return static_cast<std::size_t>(n[0]) * static_cast<std::size_t>(n[1]) * static_cast<std::size_t>(n[2]); }
};

// The grid shrunk by `factor` as ITK's pyramids shrink it: floor(n / factor) voxels (at least
// one), spacing times the factor, the first voxel centred on the block it replaces.
Level shrunk(const Level& full, int factor)
{
	Level level;
	level.spacing = full.spacing * factor;
	for (std::size_t a = 0; a < 3; ++a)
	{
		level.n[a] = std::max(1, full.n[a] / factor);
		level.origin[a] = full.origin[a] + 0.5 * (level.spacing - full.spacing);
	}
	return level;
}

// A trilinear read, clamped to the outermost voxel centres as ITK's linear interpolators clamp:
// the first corner and the steps to the others along x, y and z, in voxels.
struct Sample
{
	std::size_t base = 0;
	std::size_t dx = 0, dy = 0, dz = 0;
	float tx = 0.0f, ty = 0.0f, tz = 0.0f;
};

inline void locateAxis(double c, int n, std::size_t stride, std::size_t& base, std::size_t& step, float& t)
{
	step = 0;
	t = 0.0f;
	if (!(c > 0.0) || n == 1)
		return;
	if (c >= n - 1)
	{
		base += static_cast<std::size_t>(n - 1) * stride;
		return;
	}
	const int i = static_cast<int>(c);
	base += static_cast<std::size_t>(i) * stride;
	step = stride;
	t = static_cast<float>(c - i);
}

// Anywhere: beyond the outermost voxel centres, the nearest voxel's value (the field's
// interpolator in ITK's exponential and composition).
inline Sample locateClamped(const Level& g, double cx, double cy, double cz)
{
	const std::size_t sy = static_cast<std::size_t>(g.n[0]);
	const std::size_t sz = sy * static_cast<std::size_t>(g.n[1]);
	Sample s;
	locateAxis(cx, g.n[0], 1, s.base, s.dx, s.tx);
	locateAxis(cy, g.n[1], sy, s.base, s.dy, s.ty);
	locateAxis(cz, g.n[2], sz, s.base, s.dz, s.tz);
	return s;
}

// False outside the grid and its half-voxel margin, where ITK's image warps and resamplers give
// their padding value instead.
inline bool locate(const Level& g, double cx, double cy, double cz, Sample& s)
{
	if (!(cx >= -0.5 && cx < g.n[0] - 0.5 && cy >= -0.5 && cy < g.n[1] - 0.5 && cz >= -0.5 && cz < g.n[2] - 0.5))
		return false;
	s = locateClamped(g, cx, cy, cz);
	return true;
}

// Component `k` of a volume of `C` interleaved components, read at the sample.
template <std::size_t C>
inline float read(const float* v, const Sample& s, std::size_t k)
{
	const float* q = v + C * s.base + k;
	const std::size_t dx = C * s.dx, dy = C * s.dy, dz = C * s.dz;
	const float a = q[0] + s.tx * (q[dx] - q[0]);
	const float b = q[dy] + s.tx * (q[dy + dx] - q[dy]);
	const float c = q[dz] + s.tx * (q[dz + dx] - q[dz]);
	const float d = q[dz + dy] + s.tx * (q[dz + dy + dx] - q[dz + dy]);
	const float ab = a + s.ty * (b - a);
	const float cd = c + s.ty * (d - c);
	return ab + s.tz * (cd - ab);
}

// out[i] = sum over k of kernel[|k|] * in[i + k * stride], the index clamped to the line of n
// samples (ITK's zero-flux Neumann boundary). `lines` lines of `width` contiguous values start
// every `stride * n` values; along x of a field the width is its three components.
void convolveAxis(const float* in, float* out, std::size_t lines, std::size_t width, int n, std::size_t stride, const std::vector<float>& kernel)
{
	const int r = static_cast<int>(kernel.size()) - 1;
	for (std::size_t line = 0; line < lines; ++line)
	{
		const std::size_t start = line * stride * static_cast<std::size_t>(n);
		for (int i = 0; i < n; ++i)
		{
			const float* centre = in + start + static_cast<std::size_t>(i) * stride;
			float* o = out + start + static_cast<std::size_t>(i) * stride;
			for (std::size_t w = 0; w < width; ++w)
				o[w] = kernel[0] * centre[w];
			for (int k = 1; k <= r; ++k)
			{
				const float* lower = in + start + static_cast<std::size_t>(std::max(i - k, 0)) * stride;
				const float* upper = in + start + static_cast<std::size_t>(std::min(i + k, n - 1)) * stride;
				const float weight = kernel[static_cast<std::size_t>(k)];
				for (std::size_t w = 0; w < width; ++w)
					o[w] += weight * (lower[w] + upper[w]);
			}
		}
	}
}

// Along x the lines are the rows themselves: their middle needs no clamping and is done as one
// contiguous run per tap.
template <std::size_t C>
void convolveRows(const float* in, float* out, std::size_t rows, int n, const std::vector<float>& kernel)
{
	const int r = static_cast<int>(kernel.size()) - 1;
	const std::size_t length = C * static_cast<std::size_t>(n);
	const int lo = std::min(r, n);
	const int hi = std::max(lo, n - r);
	for (std::size_t row = 0; row < rows; ++row)
	{
		const float* a = in + row * length;
		float* o = out + row * length;
		for (std::size_t j = 0; j < length; ++j)
			o[j] = kernel[0] * a[j];
		for (int k = 1; k <= r; ++k)
		{
			const float weight = kernel[static_cast<std::size_t>(k)];
			const std::size_t shift = C * static_cast<std::size_t>(k);
			for (std::size_t j = C * static_cast<std::size_t>(lo); j < C * static_cast<std::size_t>(hi); ++j)
				o[j] += weight * (a[j - shift] + a[j + shift]);
			const auto clamped = [&](int x) {
				const float* lower = a + C * static_cast<std::size_t>(std::max(x - k, 0));
				const float* upper = a + C * static_cast<std::size_t>(std::min(x + k, n - 1));
				for (std::size_t c = 0; c < C; ++c)
					o[C * static_cast<std::size_t>(x) + c] += weight * (lower[c] + upper[c]);
			};
			for (int x = 0; x < lo; ++x)
				clamped(x);
			for (int x = hi; x < n; ++x)
				clamped(x);
		}
	}
}

// Separable Gaussian smoothing of a volume of C interleaved components along x, y and z in turn;
// `temp` is scratch, swapped with `v` at the end.
template <std::size_t C>
void smooth(Buffer& v, Buffer& temp, const Level& g, const std::vector<float>& kernel)
{
	temp.resize(v.size());
	const std::size_t row = C * static_cast<std::size_t>(g.n[0]);
	const std::size_t plane = row * static_cast<std::size_t>(g.n[1]);
	convolveRows<C>(v.data(), temp.data(), static_cast<std::size_t>(g.n[1]) * static_cast<std::size_t>(g.n[2]), g.n[0], kernel);
	convolveAxis(temp.data(), v.data(), static_cast<std::size_t>(g.n[2]), row, g.n[1], row, kernel);
	convolveAxis(v.data(), temp.data(), 1, plane, g.n[2], plane, kernel);
	v.swap(temp);
}

// ITK's resampling with a linear interpolator and the identity, for C interleaved components:
// each voxel of `to` takes the value of `from` at its world position, 0 beyond the half-voxel
// margin.
template <std::size_t C>
void resample(const float* in, const Level& from, const Level& to, Buffer& out)
{
	out.resize(C * to.count());
	const double scale = to.spacing / from.spacing;
	std::array<double, 3> offset{};
	for (std::size_t a = 0; a < 3; ++a)
		offset[a] = (to.origin[a] - from.origin[a]) / from.spacing;
	float* o = out.data();
	Sample s;
	for (int z = 0; z < to.n[2]; ++z)
		for (int y = 0; y < to.n[1]; ++y)
			for (int x = 0; x < to.n[0]; ++x, o += C)
			{
				const bool inside = locate(from, offset[0] + x * scale, offset[1] + y * scale, offset[2] + z * scale, s);
				for (std::size_t c = 0; c < C; ++c)
					o[c] = inside ? read<C>(in, s, c) : 0.0f;
			}
}

// Per row of voxels (y, z), the first and one past the last x whose update is not zero; the
// exponential and the composition leave every other voxel as it is.
struct Spans
{
	std::vector<int> first, end;

	void reset(std::size_t rows, int width)
	{
		first.assign(rows, width);
		end.assign(rows, 0);
	}
};

// The buffers of one registration, kept from level to level: allocated once at the finest size,
// their memory is not faulted in again on every level. Fields hold x, y, z per voxel, in world
// units.
struct Workspace
{
	Buffer u, e, e2, warped, temp;
	Spans spans;
};

// The iterations on one level. The fixed and moving volumes are this level's; the field u
// arrives from the coarser level and is refined in place.
class Solver
{
public:
	Solver(const Level& level, const float* fixed, const float* moving, Workspace& work)
		: g(level)
		, f(fixed)
		, m(moving)
		, w(work)
		, kernel(halfKernel(smoothingVariance))
		, sy(static_cast<std::size_t>(level.n[0]))
		, sz(sy * static_cast<std::size_t>(level.n[1]))
		, rows(static_cast<std::size_t>(level.n[1]) * static_cast<std::size_t>(level.n[2]))
		, inverse(1.0 / level.spacing)
	{
	}

	void diffeomorphic(int count)
	{
		const std::size_t n = g.count();
		w.warped.resize(n);
		w.e.assign(3 * n, 0.0f);
		w.e2.assign(3 * n, 0.0f);
		for (int iteration = 0; iteration < count; ++iteration)
		{
			warpMoving();
			esmUpdate();
			exponential();
			compose();
			clearUpdate();
			smooth<3>(w.u, w.temp, g, kernel);
		}
	}

	void plain(int count)
	{
		for (int iteration = 0; iteration < count; ++iteration)
		{
			smooth<3>(w.u, w.temp, g, kernel);
			plainUpdate();
		}
	}

private:
	// The row of voxels (y, z) starts here.
	std::size_t rowStart(int y, int z) const { return static_cast<std::size_t>(z) * sz + static_cast<std::size_t>(y) * sy; }

	// warped(x) = moving(x + u(x)), or outsideValue.
	void warpMoving()
	{
		const float* u = w.u.data();
		std::size_t i = 0;
		Sample s;
		for (int z = 0; z < g.n[2]; ++z)
			for (int y = 0; y < g.n[1]; ++y)
				for (int x = 0; x < g.n[0]; ++x, ++i, u += 3)
					w.warped[i] = locate(g, x + u[0] * inverse, y + u[1] * inverse, z + u[2] * inverse, s) ? read<1>(m, s, 0) : outsideValue;
	}

	// The warped image's derivative along one axis as ITK's ESM function takes it: central
	// differences, one-sided at the grid's faces and next to voxels that fell outside.
	double warpedDerivative(std::size_t i, int index, int n, std::size_t stride, float centre) const
	{
		if (n == 1)
			return 0.0;
		const Buffer& warped = w.warped;
		if (index == 0)
		{
			const float next = warped[i + stride];
			return next == outsideValue ? 0.0 : (static_cast<double>(next) - centre) / g.spacing;
		}
		const float previous = warped[i - stride];
		if (index == n - 1)
			return previous == outsideValue ? 0.0 : (static_cast<double>(centre) - previous) / g.spacing;
		const float next = warped[i + stride];
		if (next == outsideValue)
			return previous == outsideValue ? 0.0 : (static_cast<double>(centre) - previous) / g.spacing;
		if (previous == outsideValue)
			return (static_cast<double>(next) - centre) / g.spacing;
		return (static_cast<double>(next) - previous) * 0.5 / g.spacing;
	}

	// ITK's central difference of the fixed volume: zero on the grid's faces.
	double fixedDerivative(std::size_t i, int index, int n, std::size_t stride) const
	{
		if (index < 1 || index > n - 2)
			return 0.0;
		return (static_cast<double>(f[i + stride]) - f[i - stride]) * 0.5 / g.spacing;
	}

	// The ESM demons force from the symmetric gradient, divided by 2^squarings for the
	// exponential, into e; the spans of non-zero updates are noted.
	void esmUpdate()
	{
		const double normaliser = g.spacing * g.spacing * maximumStep * maximumStep;
		const double scale = 1.0 / static_cast<double>(1 << squarings);
		Spans& spans = w.spans;
		spans.reset(rows, g.n[0]);
		std::size_t i = 0;
		std::size_t row = 0;
		for (int z = 0; z < g.n[2]; ++z)
			for (int y = 0; y < g.n[1]; ++y, ++row)
				for (int x = 0; x < g.n[0]; ++x, ++i)
				{
					const float moved = w.warped[i];
					if (moved == outsideValue)
						continue;
					const double speed = static_cast<double>(f[i]) - moved;
					if (std::abs(speed) < intensityThreshold)
						continue;
					const double gx = fixedDerivative(i, x, g.n[0], 1) + warpedDerivative(i, x, g.n[0], 1, moved);
					const double gy = fixedDerivative(i, y, g.n[1], sy) + warpedDerivative(i, y, g.n[1], sy, moved);
					const double gz = fixedDerivative(i, z, g.n[2], sz) + warpedDerivative(i, z, g.n[2], sz, moved);
					const double denominator = gx * gx + gy * gy + gz * gz + speed * speed / normaliser;
					if (denominator < denominatorThreshold)
						continue;
					const double factor = 2.0 * speed / denominator;
					const float update[3] = {static_cast<float>(factor * gx), static_cast<float>(factor * gy), static_cast<float>(factor * gz)};
					if (update[0] == 0.0f && update[1] == 0.0f && update[2] == 0.0f)
						continue;
					for (std::size_t a = 0; a < 3; ++a)
						w.e[3 * i + a] = static_cast<float>(update[a] * scale);
					spans.first[row] = std::min(spans.first[row], x);
					spans.end[row] = x + 1;
				}
	}

	// Calls visit(x, y, z, i) for every voxel of the spans, row by row.
	template <class Visit>
	void forSpans(Visit&& visit) const
	{
		std::size_t row = 0;
		for (int z = 0; z < g.n[2]; ++z)
			for (int y = 0; y < g.n[1]; ++y, ++row)
			{
				const std::size_t start = rowStart(y, z);
				for (int x = w.spans.first[row]; x < w.spans.end[row]; ++x)
					visit(x, y, z, start + static_cast<std::size_t>(x));
			}
	}

	// target = field(x + e(x)) + e(x) on the spans; where e is zero that is field(x).
	void warpAndAdd(const Buffer& field, Buffer& target) const
	{
		const float* e = w.e.data();
		const float* v = field.data();
		forSpans([&](int x, int y, int z, std::size_t i) {
			const float* d = e + 3 * i;
			float* t = target.data() + 3 * i;
			if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f)
			{
				std::copy_n(v + 3 * i, 3, t);
				return;
			}
			const Sample s = locateClamped(g, x + d[0] * inverse, y + d[1] * inverse, z + d[2] * inverse);
			for (std::size_t a = 0; a < 3; ++a)
				t[a] = read<3>(v, s, a) + d[a];
		});
	}

	// Scaling and squaring: e <- e + e(x + e(x)), squarings times. Where e is zero it stays zero,
	// so only the spans are visited.
	void exponential()
	{
		for (int step = 0; step < squarings; ++step)
		{
			warpAndAdd(w.e, w.e2);
			w.e.swap(w.e2);
		}
	}

	// u <- u(x + e(x)) + e(x) where e moves anything. The new values go to e2, free after the
	// exponential, so that every read sees the field before the step.
	void compose()
	{
		warpAndAdd(w.u, w.e2);
		forSpans([&](int, int, int, std::size_t i) {
			for (std::size_t a = 0; a < 3; ++a)
				w.u[3 * i + a] = w.e2[3 * i + a];
		});
	}

	// Both update buffers are zero outside the spans again.
	void clearUpdate()
	{
		std::size_t row = 0;
		for (int z = 0; z < g.n[2]; ++z)
			for (int y = 0; y < g.n[1]; ++y, ++row)
			{
				const int first = w.spans.first[row], end = w.spans.end[row];
				if (first >= end)
					continue;
				const std::size_t from = 3 * (rowStart(y, z) + static_cast<std::size_t>(first));
				const std::size_t length = 3 * static_cast<std::size_t>(end - first);
				std::fill_n(w.e.begin() + static_cast<std::ptrdiff_t>(from), length, 0.0f);
				std::fill_n(w.e2.begin() + static_cast<std::ptrdiff_t>(from), length, 0.0f);
			}
	}

	// The plain demons force from the fixed gradient, added to the field; each voxel's update
	// reads only its own displacement, so the field is updated in place.
	void plainUpdate()
	{
		const double normaliser = g.spacing * g.spacing;
		float* u = w.u.data();
		std::size_t i = 0;
		Sample s;
		for (int z = 0; z < g.n[2]; ++z)
			for (int y = 0; y < g.n[1]; ++y)
				for (int x = 0; x < g.n[0]; ++x, ++i, u += 3)
				{
					if (!locate(g, x + u[0] * inverse, y + u[1] * inverse, z + u[2] * inverse, s))
						continue;
					const double speed = static_cast<double>(f[i]) - read<1>(m, s, 0);
					const double gx = fixedDerivative(i, x, g.n[0], 1);
					const double gy = fixedDerivative(i, y, g.n[1], sy);
					const double gz = fixedDerivative(i, z, g.n[2], sz);
					const double denominator = speed * speed / normaliser + gx * gx + gy * gy + gz * gz;
					if (std::abs(speed) < intensityThreshold || denominator < denominatorThreshold)
						continue;
					const double factor = speed / denominator;
					u[0] += static_cast<float>(factor * gx);
					u[1] += static_cast<float>(factor * gy);
					u[2] += static_cast<float>(factor * gz);
				}
	}

	const Level& g;
	const float* f;
	const float* m;
	Workspace& w;
	const std::vector<float> kernel;
	const std::size_t sy, sz, rows;
	const double inverse;
};

}

bool compute(const ItkRegistration::Grid& grid, std::vector<float> fixedVolume, std::vector<float> movingVolume, bool diffeomorphic,
	std::vector<float>& field, std::string& error)
{
	Level full;
	full.spacing = grid.spacing;
	full.n = grid.size;
	full.origin = grid.origin;
	const std::size_t voxels = full.count();
	if (fixedVolume.size() != voxels || movingVolume.size() != voxels || voxels == 0 || !(grid.spacing > 0.0))
	{
		error = "volumes do not match their grid";
		return false;
	}
	try
	{
		std::array<Level, levelCount> levels;
		for (std::size_t l = 0; l < levelCount; ++l)
			levels[l] = shrunk(full, 1 << (levelCount - 1 - l));

		Buffer fixed(fixedVolume.begin(), fixedVolume.end());
		std::vector<float>().swap(fixedVolume);
		Buffer moving(movingVolume.begin(), movingVolume.end());
		std::vector<float>().swap(movingVolume);
		Workspace work;
		work.warped.reserve(voxels);
		for (Buffer* buffer : {&work.u, &work.e, &work.e2, &work.temp})
			buffer->reserve(3 * voxels);

		// Every level is the input smoothed with a variance of (0.5 * shrink factor)^2 voxels and
		// resampled, as ITK's pyramids make it; the finest is the input itself, smoothed in place
		// once the coarser ones are made.
		std::array<Buffer, levelCount - 1> fixedLevels, movingLevels;
		for (std::size_t l = 0; l < levelCount; ++l)
		{
			const double factor = static_cast<double>(1 << (levelCount - 1 - l));
			const std::vector<float> kernel = halfKernel(0.25 * factor * factor);
			for (auto [source, coarser] : {std::pair{&fixed, &fixedLevels}, std::pair{&moving, &movingLevels}})
			{
				if (l == levelCount - 1)
				{
					smooth<1>(*source, work.temp, full, kernel);
					continue;
				}
				Buffer& smoothed = work.warped;
				smoothed.assign(source->begin(), source->end());
				smooth<1>(smoothed, work.temp, full, kernel);
				resample<1>(smoothed.data(), full, levels[l], (*coarser)[l]);
			}
		}

		for (std::size_t l = 0; l < levelCount; ++l)
		{
			if (l == 0)
				work.u.assign(3 * levels[l].count(), 0.0f);
			else
			{
				resample<3>(work.u.data(), levels[l - 1], levels[l], work.e);
				work.u.swap(work.e);
			}
			const bool finest = l == levelCount - 1;
			Solver solver(levels[l], finest ? fixed.data() : fixedLevels[l].data(), finest ? moving.data() : movingLevels[l].data(), work);
			if (diffeomorphic)
				solver.diffeomorphic(iterations[l]);
			else
				solver.plain(iterations[l]);
		}
		field.assign(work.u.begin(), work.u.end());
	}
	catch (const std::bad_alloc&)
	{
		error = "not enough memory for the demons registration";
		return false;
	}
	return true;
}

}
