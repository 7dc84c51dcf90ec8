// The toolbox's image formulas against references, in one run on a 256^3 float image (--large:
// 512^3), each on 1 thread and on all threads:
//   centre-of-mass sums by the formula (CPU path), a hand-written OpenMP loop making the same
//   four passes, a hand-written fused single pass, a plain sum of the bytes (the bandwidth
//   limit) and the formula on the GPU (for information);
//   signed-distance union, fill, copy and mask by the formulas against hand-written OpenMP loops
//   and a memcpy.
// Goals: every formula's CPU path at least 0.8x the throughput of its hand loop.
#include "toolbox/ImageFormulas.h"

#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include "support/CentreSums.h"
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <omp.h>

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
using namespace Talvenor::AnatomyPluginUtils;

// The side is read when the images are built and again by the hand loops as their bounds, so main
// must set it before the first call to volumes(). A later change would leave the loops and the
// images with different sizes.
int g_side = 256;

// At side 256 each float image holds 16,777,216 voxels in 64 MiB and the mask takes 16 MiB, about
// 208 MiB together; --large needs eight times that.
struct Volumes
{
	Volumes()
	{
		const ImageDescriptor d(PixelFloat, g_side, g_side, g_side);
		a = std::make_shared<SharedImage>(d);
		b = std::make_shared<SharedImage>(d);
		target = std::make_shared<SharedImage>(d);
		mask = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, g_side, g_side, g_side));
		float* pa = data(*a);
		float* pb = data(*b);
		unsigned char* pm = mask->mem()->typed<unsigned char>()->pointer();
		const std::int64_t n = d.numberOfElements();
#pragma omp parallel
		{
			// Each thread draws from a generator of its own, seeded with its number, so the loop
			// shares no random state. With the static schedule the values repeat from run to run
			// for the same number of threads, but differ between thread counts.
			std::mt19937 random(static_cast<unsigned>(omp_get_thread_num()) + 1u);
			std::uniform_real_distribution<float> value(-10.0f, 10.0f);
#pragma omp for schedule(static)
			for (std::int64_t i = 0; i < n; ++i)
			{
				pa[i] = value(random);
				pb[i] = value(random);
				// The mask is exactly 0 or 1, and 1 for about half of the voxels.
				pm[i] = pa[i] > 0.0f ? 1 : 0;
			}
		}
		// The shifted pose and the unequal spacing make world coordinates differ from voxel
		// indices, so the sums need real matrix terms.
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.0, -20.0, 5.0);
		a->setMatrixToWorld(pose);
		a->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.5), true);
	}
	// Valid for the float images only; the mask has to be read as unsigned char.
	static float* data(SharedImage& image) { return image.mem()->typed<float>()->pointer(); }
	std::int64_t count() const { return a->descriptor().numberOfElements(); }
	// The size of one float image. It feeds the printed bytes per second only; the ratios in main
	// are taken from times.
	std::int64_t bytes() const { return a->descriptor().byteSize(); }

	std::shared_ptr<SharedImage> a, b, target, mask;
};

Volumes& volumes()
{
	// Built on the first call, which the benchmarks make before their timing loop and before Setup
	// lowers the thread count, so the fill is neither timed nor held to one thread.
	static Volumes v;
	return v;
}

GL::Context* glContext()
{
	// Creation is tried once. A failure is kept as null, and later calls return that null without
	// trying again.
	static std::unique_ptr<GL::Context> context = [] {
		auto c = GL::Context::create();
		if (c)
			c->makeCurrent();
		return c;
	}();
	return context.get();
}

// Sets the thread count of the benchmark's argument and the GPU switch for its scope.
class Setup
{
public:
	// The old thread count is saved in the initialiser list, before the body replaces it.
	Setup(const benchmark::State& state, bool gpu)
		: m_threads(omp_get_max_threads())
	{
		omp_set_num_threads(static_cast<int>(state.range(0)));
		ImageMath::internal::setGpuEvaluationEnabled(gpu);
	}
	~Setup()
	{
		// main asks for the maximum thread count after the benchmarks to build its lookup names,
		// so the count has to be back at its old value by then. The GPU switch is not saved: it
		// always ends up off.
		omp_set_num_threads(m_threads);
		ImageMath::internal::setGpuEvaluationEnabled(false);
	}

private:
	int m_threads;
};

// ---- centre-of-mass sums -----------------------------------------------------------------------

void ComFormula(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	for (auto _ : state)
		benchmark::DoNotOptimize(centerOfMass(*v.a));
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void ComFormulaGpu(benchmark::State& state)
{
	Volumes& v = volumes();
	if (!glContext())
	{
		// A skipped run is marked as an error, which RatioReporter leaves out, so main finds no
		// time for it and prints no GPU ratio.
		state.SkipWithError("no GL context");
		return;
	}
	Setup setup(state, true);
	for (auto _ : state)
		benchmark::DoNotOptimize(centerOfMass(*v.a));
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

// Four passes, one per sum, like the engine's: world coordinates times the weight.
void ComFourPassHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	const float* w = Volumes::data(*v.a);
	// The matrix is fetched before the timing loop, so the reference is not charged for it.
	const Eigen::Matrix4d m = v.a->descriptorWorld().pixelToWorldMatrix();
	const int side = g_side;
	for (auto _ : state)
		benchmark::DoNotOptimize(BenchSupport::fourPassCentreSums(w, side, m));
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

// One pass: per row the weighted index sum and the weight sum, mapped to world once per row.
void ComFusedHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	const float* w = Volumes::data(*v.a);
	const Eigen::Matrix4d m = v.a->descriptorWorld().pixelToWorldMatrix();
	const int side = g_side;
	for (auto _ : state)
	{
		// For a row with weights 1, 2, 3 the weight sum is 6 and the index sum 0 + 2 + 6 = 8. Its
		// share of world x is then m(0, 0) * 8 plus the row's constant part times 6.
		benchmark::DoNotOptimize(BenchSupport::onePassCentreSums(w, side, m));
	}
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void PlainByteSum(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	const auto* bytes = static_cast<const unsigned char*>(v.a->mem()->data());
	const std::int64_t n = v.bytes();
	for (auto _ : state)
	{
		// 64 bits are needed: 67,108,864 bytes of up to 255 can add up to about 1.7e10, beyond 32
		// bits.
		std::uint64_t total = 0;
#pragma omp parallel for schedule(static) reduction(+ : total)
		for (std::int64_t i = 0; i < n; ++i)
			total += bytes[i];
		benchmark::DoNotOptimize(total);
	}
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

// ---- assignments -------------------------------------------------------------------------------

void UnionFormula(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	for (auto _ : state)
		benchmark::DoNotOptimize(uniteSignedDistances(*v.target, *v.b));
	// Counts target and b, one float image each.
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void UnionHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	float* a = Volumes::data(*v.target);
	const float* b = Volumes::data(*v.b);
	const std::int64_t n = v.count();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
		{
			// The magnitude is the smaller distance and the sign that of the smaller value: -5 and
			// 3 give -3, 4 and 2 give 2. Repeating it with the same b changes nothing more, so
			// later iterations do the same work on settled values.
			const float m = std::min(std::abs(a[i]), std::abs(b[i]));
			const float s = b[i] < a[i] ? b[i] : a[i];
			a[i] = s < 0.0f ? -m : (s > 0.0f ? m : 0.0f);
		}
		// Makes the compiler treat the stored voxels as observed, so it can't drop the writes.
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void FillFormula(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	for (auto _ : state)
		benchmark::DoNotOptimize(fillImage(*v.target, 2.5));
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void FillHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	float* a = Volumes::data(*v.target);
	const std::int64_t n = v.count();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
			a[i] = 2.5f;
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void CopyFormula(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	for (auto _ : state)
		benchmark::DoNotOptimize(copyImage(*v.target, *v.b));
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void CopyHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	float* a = Volumes::data(*v.target);
	const float* b = Volumes::data(*v.b);
	const std::int64_t n = v.count();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
			a[i] = b[i];
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void CopyMemcpy(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	auto* out = static_cast<char*>(v.target->mem()->data());
	const auto* in = static_cast<const char*>(v.b->mem()->data());
	const std::int64_t bytes = v.bytes();
	for (auto _ : state)
	{
#pragma omp parallel
		{
			// The team size has to be asked for inside the parallel region; outside it the answer
			// would be 1.
			const std::int64_t t = omp_get_thread_num(), threads = omp_get_num_threads();
			// Each part begins where the one before ends and the last ends at `bytes`. With
			// 67,108,864 bytes and 3 threads the cuts are at 22,369,621 and 44,739,242; they may
			// fall inside a float, which a byte copy allows.
			const std::int64_t begin = bytes * t / threads, end = bytes * (t + 1) / threads;
			std::memcpy(out + begin, in + begin, static_cast<std::size_t>(end - begin));
		}
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskFormula(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	for (auto _ : state)
		benchmark::DoNotOptimize(multiplyByMask(*v.target, *v.mask));
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskHand(benchmark::State& state)
{
	Volumes& v = volumes();
	Setup setup(state, false);
	float* a = Volumes::data(*v.target);
	const unsigned char* m = v.mask->mem()->typed<unsigned char>()->pointer();
	const std::int64_t n = v.count();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		// With factors of 0 and 1 the values settle after the first iteration, so repeated runs
		// neither grow nor shrink them.
		for (std::int64_t i = 0; i < n; ++i)
			a[i] = a[i] * static_cast<float>(m[i]);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void threadCounts(benchmark::internal::Benchmark* b)
{
	// The argument becomes the suffix of the name, such as "UnionHand/1". The test below avoids
	// registering the same case twice where only one thread is available.
	b->Arg(1);
	if (omp_get_max_threads() > 1)
		b->Arg(omp_get_max_threads());
}

}

// Wall time is what counts here, since the main thread's CPU time would miss the OpenMP workers,
// and RatioReporter reads the real time as well. Three repetitions give the median it keeps.
#define TALVENOR_BENCH(NAME)                                                                                                \
	BENCHMARK(NAME)                                                                                                      \
		->Apply(threadCounts)                                                                                            \
		->Unit(benchmark::kMillisecond)                                                                                  \
		->UseRealTime()                                                                                                  \
		->MinTime(0.3)                                                                                                   \
		->Repetitions(3)                                                                                                 \
		->ReportAggregatesOnly(true)

TALVENOR_BENCH(ComFormula);
TALVENOR_BENCH(ComFourPassHand);
TALVENOR_BENCH(ComFusedHand);
TALVENOR_BENCH(PlainByteSum);
TALVENOR_BENCH(ComFormulaGpu);
// From here on the benchmarks share target and run in this order, each starting from what the one
// before left. In a full run the mask benchmarks thus start from the copy of b.
TALVENOR_BENCH(UnionFormula);
TALVENOR_BENCH(UnionHand);
TALVENOR_BENCH(FillFormula);
TALVENOR_BENCH(FillHand);
TALVENOR_BENCH(CopyFormula);
TALVENOR_BENCH(CopyHand);
TALVENOR_BENCH(CopyMemcpy);
TALVENOR_BENCH(MaskFormula);
TALVENOR_BENCH(MaskHand);

int main(int argc, char** argv)
{
	std::vector<char*> args;
	// --large is taken out here, so the benchmark library sees only its own options.
	for (int i = 0; i < argc; ++i)
		if (std::strcmp(argv[i], "--large") == 0)
			g_side = 512;
		else
			args.push_back(argv[i]);
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());
	std::printf("image side %d, up to %d threads\n", g_side, omp_get_max_threads());
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// These texts must equal the arguments given by threadCounts, because they complete the names
	// looked up below.
	const std::vector<std::string> threads{"1", std::to_string(omp_get_max_threads())};
	auto ratio = [&](const char* reference, const char* measured, const char* goal) {
		for (const std::string& t : threads)
		{
			// A benchmark that was filtered out or skipped has no entry, and its ratio is passed
			// over without a GOAL line.
			const auto r = reporter.times.find(std::string(reference) + "/" + t), m = reporter.times.find(std::string(measured) + "/" + t);
			if (r == reporter.times.end() || m == reporter.times.end())
				continue;
			// Throughput ratio: the reference's time over the measured time.
			std::printf("%-14s / %-15s %3s threads: throughput %.2fx %s\n", measured, reference, t.c_str(), r->second / m->second, goal);
			// A reference of 10 ms against a measured 12 ms gives 0.83, which meets a goal of at
			// least 0.8. The goal text is parsed, so its wording has to keep the form "(goal >=
			// 0.8)".
			BenchSupport::reportGoal(std::string("toolbox formula ") + measured + " " + t + " threads, throughput", reference, r->second / m->second, goal);
		}
	};
	ratio("ComFourPassHand", "ComFormula", "(goal >= 0.8)");
	ratio("ComFusedHand", "ComFormula", "");
	ratio("PlainByteSum", "ComFormula", "(bandwidth)");
	// The CPU formula is the reference here, so a value above 1 means the GPU is faster.
	ratio("ComFormula", "ComFormulaGpu", "(reported)");
	ratio("UnionHand", "UnionFormula", "(goal >= 0.8)");
	ratio("FillHand", "FillFormula", "(goal >= 0.8)");
	ratio("CopyHand", "CopyFormula", "(goal >= 0.8)");
	ratio("CopyMemcpy", "CopyFormula", "");
	ratio("MaskHand", "MaskFormula", "(goal >= 0.8)");
	benchmark::Shutdown();
	// A missed goal does not change the exit status; it shows only in the GOAL lines.
	return 0;
}
