// The image-based refinement's formulas against their references, in one run, at 64^3, 128^3
// and 256^3 (--quick: 64^3 and 128^3), on one thread and on all threads:
//   distance channel and distance weight in place by the engine, a hand-written OpenMP loop of
//   the same semantics and a copy of the same bytes;
//   nearest resampling by the engine, a hand loop (matrix, round, clamp) and ITK's
//   ResampleImageFilter with a nearest-neighbour interpolator;
//   the 22 moment sums of one affine fit by the engine, a hand loop making the same 22 passes
//   and a hand fused single pass (the limit).
// Goals: the engine at least 0.8x the hand loops' throughput and at least ITK's.
#include "icp_refinement/RefinementFormulas.h"

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "image_math/ImageMath.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include "bench/refinement_formulas_itk.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

// Unequal spacing in mm, so the voxel-to-world matrices are not a plain uniform scale.
const Eigen::Vector3d kSpacing(0.8, 0.8, 1.5);
// In voxels this is about (0.375, -0.25, 0.07). Each part is under half a voxel, so the nearest
// neighbour of an output voxel is the input voxel of the same index.
const Eigen::Vector3d kShift(0.3, -0.2, 0.1);

// The inputs and outputs for one volume size, shared by the benchmarks of that size. The distance
// and weight benchmarks write into distances in place, so later ones start from values that have
// already been transformed.
struct Volumes
{
	explicit Volumes(int side)
		: side(side)
	{
		const ImageDescriptor d(PixelFloat, side, side, side);
		distances = std::make_shared<SharedImage>(d);
		copy = std::make_shared<SharedImage>(d);
		resampled = std::make_shared<SharedImage>(d);
		weights = std::make_shared<SharedImage>(d);
		field = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, side, side, side, 3));
		for (auto* image : {distances.get(), copy.get(), resampled.get(), weights.get(), field.get()})
			image->setSpacing(kSpacing, true);
		// Only the output grid is moved; the resampling then has to go through both grids'
		// matrices.
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved.topRightCorner<3, 1>() = kShift;
		resampled->setMatrixToWorld(moved);
		// The range reaches past both ends of the distance clamp, below 0 and above 4.
		randomise(*distances, -2.0f, 8.0f);
		randomise(*weights, 0.0f, 1.0f);
		randomise(*field, -1.0f, 1.0f);
		// World position of the first voxel centre of a centred grid: side 64 gives -31.5 voxels,
		// that is (-25.2, -25.2, -47.25) mm. ITK is given this origin explicitly so that its grid
		// matches the engine's.
		const Eigen::Vector3d origin = (-0.5 * side + 0.5) * kSpacing;
		itk = std::make_unique<ItkNearestResample>(distances->mem()->typed<float>()->pointer(), side, kSpacing.data(), origin.data(),
												   kShift.data());
	}
	static void randomise(SharedImage& image, float low, float high)
	{
		float* p = image.mem()->typed<float>()->pointer();
		const std::int64_t n = image.descriptor().numberOfElements();
#pragma omp parallel
		{
			// One generator per thread, seeded by the thread number, avoids sharing random state.
			// The content therefore repeats for the same number of threads and differs for
			// another.
			std::mt19937 random(static_cast<unsigned>(omp_get_thread_num()) + 1u);
			std::uniform_real_distribution<float> value(low, high);
#pragma omp for schedule(static)
			for (std::int64_t i = 0; i < n; ++i)
				p[i] = value(random);
		}
	}
	float* elements(SharedImage& image) const { return image.mem()->typed<float>()->pointer(); }
	// Widened before multiplying, as the product would overflow a 32-bit int from side 1291 on.
	std::int64_t voxels() const { return static_cast<std::int64_t>(side) * side * side; }

	int side;
	std::shared_ptr<SharedImage> distances, copy, resampled, weights, field;
	std::unique_ptr<ItkNearestResample> itk;
};

// Volumes are built on first request and kept until the program ends. The five images take 7
// floats per voxel, so side 256 holds 448 MiB, not counting ITK's part.
Volumes& volumes(int side)
{
	static std::map<int, std::unique_ptr<Volumes>> cache;
	auto& v = cache[side];
	if (!v)
		v = std::make_unique<Volumes>(side);
	return *v;
}

// Runs the benchmark on range(1) threads (0: all), restoring the count afterwards.
class Threads
{
public:
	// The previous count is saved in the initialiser list, before the body changes it. GPU
	// evaluation is switched off here too, so the engine is compared on the CPU; the destructor
	// restores the thread count alone.
	explicit Threads(const benchmark::State& state)
		: m_previous(omp_get_max_threads())
	{
		count = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
		omp_set_num_threads(count);
		ImageMath::internal::setGpuEvaluationEnabled(false);
	}
	~Threads() { omp_set_num_threads(m_previous); }
	// Public because ITK does not follow OpenMP's setting and must be told the count.
	int count;

private:
	int m_previous;
};

// ---- distance channel and weight ---------------------------------------------------------------

void DistanceEngine(benchmark::State& state)
{
	// Fetched before Threads takes effect, so a first-time build is not held to the benchmark's
	// thread count. The same order is kept in the other benchmarks.
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::assignDistanceChannel(*v.distances));
	// 8 bytes per voxel: one float read and one written.
	state.SetBytesProcessed(state.iterations() * 8 * v.voxels());
}

void DistanceHand(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	float* p = v.elements(*v.distances);
	const std::int64_t n = v.voxels();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
		{
			// Clamps the distance to 0..4 and maps it linearly to 1..0: -2 gives 1, 1 gives 0.75
			// and 6 gives 0. The comparisons are ordered so that a NaN passes through both and
			// stays NaN.
			const double d = p[i];
			const double m = d < 0.0 ? 0.0 : d;
			const double c = 4.0 < m ? 4.0 : m;
			p[i] = static_cast<float>(-c / 4.0 + 1.0);
		}
		// Makes the compiler treat the written voxels as observed, so the loop cannot be dropped
		// or merged across iterations.
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 8 * v.voxels());
}

void WeightEngine(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::assignDistanceWeight(*v.distances, 0.5, 2.0));
	state.SetBytesProcessed(state.iterations() * 8 * v.voxels());
}

void WeightHand(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	float* p = v.elements(*v.distances);
	const std::int64_t n = v.voxels();
	// Matches the engine call's arguments, 0.5 as threshold and 2.0 as divisor.
	const double factor = -1.0 / 2.0;
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
		{
			const double d = p[i];
			// Up to the threshold the weight is 1; above it the full distance enters the exponent,
			// not the excess. So 0.4 gives 1, 1 gives exp(-0.5) = 0.607, and the weight drops to
			// about 0.78 just past 0.5.
			p[i] = static_cast<float>(std::exp(factor * (d - 0.5 > 0.0 ? d : 0.0)));
		}
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 8 * v.voxels());
}

void CopySameBytes(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	const auto* in = reinterpret_cast<const char*>(v.elements(*v.distances));
	auto* out = reinterpret_cast<char*>(v.elements(*v.copy));
	const std::int64_t bytes = 4 * v.voxels();
	for (auto _ : state)
	{
#pragma omp parallel
		{
			const std::int64_t t = omp_get_thread_num(), n = omp_get_num_threads();
			// Neighbouring chunks share their boundary, so the bytes are covered without gap or
			// overlap even when they do not divide evenly: 10 bytes on 3 threads split into 0-3,
			// 3-6 and 6-10.
			const std::int64_t begin = bytes * t / n, end = bytes * (t + 1) / n;
			std::memcpy(out + begin, in + begin, static_cast<std::size_t>(end - begin));
		}
		benchmark::ClobberMemory();
	}
	// Counts reading and writing, which is again 8 bytes per voxel and comparable with the
	// in-place loops.
	state.SetBytesProcessed(state.iterations() * 2 * bytes);
}

// ---- nearest resampling ------------------------------------------------------------------------

void ResampleEngine(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::resampleInto(*v.resampled, *v.distances, ImageMath::Nearest));
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

void ResampleHand(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	const float* in = v.elements(*v.distances);
	float* out = v.elements(*v.resampled);
	// One matrix from output voxel to input voxel, formed before the loop so that each voxel needs
	// a single transform.
	const Eigen::Matrix4d m = v.distances->descriptorWorld().worldToPixelMatrix() * v.resampled->descriptorWorld().pixelToWorldMatrix();
	const int side = v.side;
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (int z = 0; z < side; ++z)
			for (int y = 0; y < side; ++y)
				for (int x = 0; x < side; ++x)
				{
					int q[3];
					for (int a = 0; a < 3; ++a)
					{
						const double p = m(a, 0) * x + m(a, 1) * y + m(a, 2) * z + m(a, 3);
						// The inner clamp comes before the cast because converting a double
						// outside the int range is undefined. The outer clamp then selects the
						// border voxel: with side 64, 70.2 becomes 64 and then 63, and -5 becomes
						// -1 and then 0. Halves round away from zero, so 10.5 reads voxel 11.
						q[a] = std::clamp(static_cast<int>(std::round(std::clamp(p, -1.0, double(side)))), 0, side - 1);
					}
					out[(static_cast<std::int64_t>(z) * side + y) * side + x] = in[(static_cast<std::int64_t>(q[2]) * side + q[1]) * side + q[0]];
				}
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

void ResampleItk(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	for (auto _ : state)
		benchmark::DoNotOptimize(v.itk->run(threads.count));
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

// ---- the 22 moment sums ------------------------------------------------------------------------

// The 22 products of one voxel: w x~ (4), w x^2 (3), w x y (3), w f_k x~ (3 x 4).
inline double product(int which, const Eigen::Vector4d& h, double w, const float* f)
{
	// Index 3 yields the plain weight, since the homogeneous component is 1.
	if (which < 4)
		return h[which] * w;
	if (which < 7)
		return h[which - 4] * h[which - 4] * w;
	// The wrap-around modulo makes indices 7, 8 and 9 the mixed products xy, yz and zx.
	if (which < 10)
		return h[which - 7] * h[(which - 7 + 1) % 3] * w;
	// The remaining 12 run through the four homogeneous components for each field channel: 17
	// gives k = 1 and c = 3, the weighted second channel alone.
	const int k = (which - 10) / 4, c = (which - 10) % 4;
	return f[k] * h[c] * w;
}

void MomentsEngine(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::weightedMoments(*v.field, *v.weights));
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

void MomentsHandPasses(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	const float* w = v.elements(*v.weights);
	const float* f = v.elements(*v.field);
	const Eigen::Matrix4d toWorld = v.field->descriptorWorld().pixelToWorldMatrix();
	const int side = v.side;
	for (auto _ : state)
	{
		std::array<double, 22> sums{};
		// Each sum walks the whole volume again, recomputing the world position, so weights and
		// field are streamed from memory up to 22 times.
		for (int which = 0; which < 22; ++which)
		{
			// The reduction gives each thread a private total and adds them at the end, so no
			// locking is needed per voxel.
			double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
			for (int z = 0; z < side; ++z)
				for (int y = 0; y < side; ++y)
					for (int x = 0; x < side; ++x)
					{
						const std::int64_t k = (static_cast<std::int64_t>(z) * side + y) * side + x;
						const Eigen::Vector4d h = toWorld * Eigen::Vector4d(x, y, z, 1.0);
						total += product(which, h, w[k], f + 3 * k);
					}
			sums[static_cast<std::size_t>(which)] = total;
		}
		benchmark::DoNotOptimize(sums);
	}
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

void MomentsHandFused(benchmark::State& state)
{
	Volumes& v = volumes(static_cast<int>(state.range(0)));
	Threads threads(state);
	const float* w = v.elements(*v.weights);
	const float* f = v.elements(*v.field);
	const Eigen::Matrix4d toWorld = v.field->descriptorWorld().pixelToWorldMatrix();
	const int side = v.side;
	for (auto _ : state)
	{
		std::array<double, 22> sums{};
#pragma omp parallel
		{
			// Private to the thread, so the inner loop writes no shared memory.
			std::array<double, 22> local{};
#pragma omp for schedule(static)
			for (int z = 0; z < side; ++z)
				for (int y = 0; y < side; ++y)
					for (int x = 0; x < side; ++x)
					{
						const std::int64_t k = (static_cast<std::int64_t>(z) * side + y) * side + x;
						const Eigen::Vector4d h = toWorld * Eigen::Vector4d(x, y, z, 1.0);
						for (int which = 0; which < 22; ++which)
							local[static_cast<std::size_t>(which)] += product(which, h, w[k], f + 3 * k);
					}
#pragma omp critical
			// One thread at a time adds its partial sums. The order of arrival can vary, so the
			// last digits may differ between runs.
			for (int which = 0; which < 22; ++which)
				sums[static_cast<std::size_t>(which)] += local[static_cast<std::size_t>(which)];
		}
		benchmark::DoNotOptimize(sums);
	}
	state.SetItemsProcessed(state.iterations() * v.voxels());
}

// Read while the benchmarks are being registered, so a change has to come before that.
std::vector<int> g_sides = {64, 128, 256};

// Crosses each side with one thread and with 0 for all, giving six argument pairs by default and
// four with --quick. The benchmarks read the side as range(0) and the thread setting as range(1).
void sizesAndThreads(benchmark::internal::Benchmark* b)
{
	for (int side : g_sides)
		for (int threads : {1, 0})
			b->Args({side, threads});
}

}

// Wall-clock time is needed because OpenMP spreads the work over threads. Used inside main rather
// than at namespace scope, so that sizesAndThreads sees the sides chosen on the command line.
#define TALVENOR_BENCH(NAME)                                                                                           \
	BENCHMARK(NAME)->Apply(sizesAndThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2)->Repetitions(3)->ReportAggregatesOnly(true)

int main(int argc, char** argv)
{
	// Collects the arguments without --quick, which belongs to this program; the program name in
	// argv[0] is kept for benchmark::Initialize.
	std::vector<char*> args;
	for (int i = 0; i < argc; ++i)
		if (std::strcmp(argv[i], "--quick") == 0)
			g_sides = {64, 128};
		else
			args.push_back(argv[i]);
	TALVENOR_BENCH(DistanceEngine);
	TALVENOR_BENCH(DistanceHand);
	TALVENOR_BENCH(WeightEngine);
	TALVENOR_BENCH(WeightHand);
	TALVENOR_BENCH(CopySameBytes);
	TALVENOR_BENCH(ResampleEngine);
	TALVENOR_BENCH(ResampleHand);
	TALVENOR_BENCH(ResampleItk);
	TALVENOR_BENCH(MomentsEngine);
	TALVENOR_BENCH(MomentsHandPasses);
	TALVENOR_BENCH(MomentsHandFused);
	// Initialize takes the count by pointer and lowers it as it consumes its own flags, so a
	// separate int is needed.
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());
	std::printf("%d threads available (argument 0: all)\n", omp_get_num_procs());
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// Compares two benchmarks at each argument pair they have in common. If a filter left either
	// of them out, the lookup fails and nothing is printed.
	const auto ratio = [&](const char* reference, const char* measured, const char* goal) {
		const auto r = reporter.timesByArguments.find(reference), m = reporter.timesByArguments.find(measured);
		if (r == reporter.timesByArguments.end() || m == reporter.timesByArguments.end())
			return;
		for (const auto& [arguments, time] : m->second)
			if (auto it = r->second.find(arguments); it != r->second.end())
				// Throughput ratio: the reference's time over the measured time.
			{
				// A hand loop of 8 ms against 10 ms for the engine prints 0.80x; above 1 the
				// measured one is faster.
				std::printf("%-15s / %-17s %-12s throughput %.2fx %s\n", measured, reference, arguments.c_str(), it->second / time, goal);
				BenchSupport::reportGoal(std::string("refinement formula ") + measured + " " + arguments + ", throughput", reference, it->second / time, goal);
			}
	};
	ratio("DistanceHand", "DistanceEngine", "(goal >= 0.8)");
	ratio("CopySameBytes", "DistanceEngine", "");
	ratio("WeightHand", "WeightEngine", "(goal >= 0.8)");
	ratio("ResampleHand", "ResampleEngine", "(goal >= 0.8)");
	ratio("ResampleItk", "ResampleEngine", "(goal >= 1)");
	ratio("MomentsHandPasses", "MomentsEngine", "(goal >= 0.8)");
	// The fused pass reads the volume once for the 22 sums, so this ratio shows how close the
	// engine comes to that bound.
	ratio("MomentsHandFused", "MomentsEngine", "(the limit)");
	benchmark::Shutdown();
	return 0;
}
