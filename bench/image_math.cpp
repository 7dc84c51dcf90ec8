// Image math against its references, in one run on a 512^3 float image (--quick: 256^3):
//   masking float(d <= s) by the engine's CPU path, a hand-written OpenMP loop, a memcpy of the
//   same bytes, ITK's BinaryThresholdImageFilter and the engine's GPU path;
//   the centre-of-mass sums by the engine, a hand-written four-pass loop and ITK's
//   ImageMomentsCalculator;
//   500 single-slice frames as an image set against a sequential loop over the frames.
// Goals: the engine's CPU path at least 0.8x the hand loop's throughput and at least ITK's.
#include "image_math/ImageMath.h"

#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include "support/CentreSums.h"
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include "bench/image_math_itk.h"

#include <omp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;
using namespace Talvenor::ImageMath;

// main() may change this, but only before the first volume() call: Volume sizes its images from it
// once, while CentreHandLoop reads it again and must find the same side.
int g_side = 512;
// 0.5 is exact in both float and double, so the engine's comparison with double(kThreshold) and
// the hand loop's float comparison select the same voxels. The input is uniform from 0 to 1, so
// about half of them pass.
constexpr float kThreshold = 0.5f;
constexpr int kFrames = 500;
constexpr int kFrameSide = 256;

// One input and one output shared by the masking and centre benchmarks. Masking overwrites mask
// and leaves distances alone, so the order of the benchmarks does not change their input. At side
// 512 each float image takes 512 MiB.
struct Volume
{
	Volume()
	{
		const ImageDescriptor d(PixelFloat, g_side, g_side, g_side);
		distances = std::make_shared<SharedImage>(d);
		mask = std::make_shared<SharedImage>(d);
		float* p = distances->mem()->typed<float>()->pointer();
		const std::int64_t n = d.numberOfElements();
#pragma omp parallel
		{
			// Each thread seeds its own generator from its number, since one generator shared
			// between threads would be a data race. With the static schedule the values repeat
			// from run to run for the same thread count, but differ for another.
			std::mt19937 random(static_cast<unsigned>(omp_get_thread_num()) + 1u);
			std::uniform_real_distribution<float> value(0.0f, 1.0f);
#pragma omp for schedule(static)
			for (std::int64_t i = 0; i < n; ++i)
				p[i] = value(random);
		}
		// The offset and the uneven spacing make world coordinates differ from voxel indices, so
		// the centre sums have to go through the matrix.
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.0, -20.0, 5.0);
		distances->setMatrixToWorld(pose);
		distances->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.5), true);
		// The spacing vector is a temporary that lives until the end of this statement, so its
		// pointer is valid only during the constructor call.
		itkDistances = std::make_unique<ItkVolume>(p, g_side, Eigen::Vector3d(0.8, 0.8, 1.5).data());
	}
	std::int64_t bytes() const { return distances->descriptor().byteSize(); }

	std::shared_ptr<SharedImage> distances;
	std::shared_ptr<SharedImage> mask;
	std::unique_ptr<ItkVolume> itkDistances;
};

Volume& volume()
{
	static Volume v;
	return v;
}

GL::Context* glContext()
{
	// Created once, on first use, and made current on the calling thread. A failed creation is
	// remembered too: later calls return null again without another attempt, and the GPU
	// benchmarks skip themselves.
	static std::unique_ptr<GL::Context> context = [] {
		auto c = GL::Context::create();
		if (c)
			c->makeCurrent();
		return c;
	}();
	return context.get();
}

// ---- masking -----------------------------------------------------------------------------------

void MaskEngineCpu(benchmark::State& state)
{
	Volume& v = volume();
	// The switch outlives this function, so each engine benchmark sets it itself and does not
	// depend on which one ran before.
	internal::setGpuEvaluationEnabled(false);
	for (auto _ : state)
		benchmark::DoNotOptimize(assign(ImageArray(*v.mask), (ConstImageArray(*v.distances) <= double(kThreshold)).cast<float>()));
	// The factor 2 counts the input read and the mask written, as in the other masking benchmarks;
	// the centre sums only read and count the image once.
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskHandLoop(benchmark::State& state)
{
	Volume& v = volume();
	const float* in = v.distances->mem()->typed<float>()->pointer();
	float* out = v.mask->mem()->typed<float>()->pointer();
	const std::int64_t n = v.distances->descriptor().numberOfElements();
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (std::int64_t i = 0; i < n; ++i)
			out[i] = in[i] <= kThreshold ? 1.0f : 0.0f;
		// Makes the compiler assume the output is read, so that it cannot drop the stores of a
		// pass that the next one overwrites.
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskMemcpy(benchmark::State& state)
{
	Volume& v = volume();
	const auto* in = static_cast<const char*>(v.distances->mem()->data());
	auto* out = static_cast<char*>(v.mask->mem()->data());
	const std::int64_t bytes = v.bytes();
	for (auto _ : state)
	{
#pragma omp parallel
		{
			const std::int64_t t = omp_get_thread_num(), threads = omp_get_num_threads();
			// Each end is computed like the next thread's begin, so the pieces meet without gap or
			// overlap even when the division leaves a remainder. For 10 bytes and 3 threads they
			// are 0 to 3, 3 to 6 and 6 to 10. A cut may fall inside a float, which a byte copy
			// allows.
			const std::int64_t begin = bytes * t / threads, end = bytes * (t + 1) / threads;
			std::memcpy(out + begin, in + begin, static_cast<std::size_t>(end - begin));
		}
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskItk(benchmark::State& state)
{
	Volume& v = volume();
	for (auto _ : state)
		benchmark::DoNotOptimize(v.itkDistances->threshold(kThreshold));
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

void MaskEngineGpu(benchmark::State& state)
{
	Volume& v = volume();
	// Checked before the switch is turned on, so that a skipped benchmark leaves GPU evaluation
	// off.
	if (!glContext())
	{
		state.SkipWithError("no GL context");
		return;
	}
	internal::setGpuEvaluationEnabled(true);
	for (auto _ : state)
		benchmark::DoNotOptimize(assign(ImageArray(*v.mask), (ConstImageArray(*v.distances) <= double(kThreshold)).cast<float>()));
	internal::setGpuEvaluationEnabled(false);
	state.SetBytesProcessed(state.iterations() * 2 * v.bytes());
}

// ---- centre-of-mass sums -----------------------------------------------------------------------

void CentreEngineCpu(benchmark::State& state)
{
	Volume& v = volume();
	internal::setGpuEvaluationEnabled(false);
	// Four channels, x, y, z and 1, are each multiplied by the voxel's value, so the sums are
	// those of x·w, y·w, z·w and w; the first three over the last give the centre. The expression
	// is built once, and only eval() is timed.
	const auto reduction =
		sum(combineChannels(makeCoordinates(*v.distances, WorldCoordinates), 1.0) * ConstImageArray(*v.distances).streamChannels(4));
	for (auto _ : state)
		benchmark::DoNotOptimize(reduction.eval());
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

// Four passes, one per channel, like the engine's: world coordinates times the weight.
void CentreHandLoop(benchmark::State& state)
{
	Volume& v = volume();
	const float* w = v.distances->mem()->typed<float>()->pointer();
	// Fetched ahead of the timed loop, so the hand loop is charged for the sums alone.
	const Eigen::Matrix4d m = v.distances->descriptorWorld().pixelToWorldMatrix();
	const int side = g_side;
	for (auto _ : state)
		benchmark::DoNotOptimize(BenchSupport::fourPassCentreSums(w, side, m));
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void CentreItk(benchmark::State& state)
{
	Volume& v = volume();
	for (auto _ : state)
		benchmark::DoNotOptimize(v.itkDistances->centreOfGravity());
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

void CentreEngineGpu(benchmark::State& state)
{
	Volume& v = volume();
	if (!glContext())
	{
		state.SkipWithError("no GL context");
		return;
	}
	internal::setGpuEvaluationEnabled(true);
	const auto reduction =
		sum(combineChannels(makeCoordinates(*v.distances, WorldCoordinates), 1.0) * ConstImageArray(*v.distances).streamChannels(4));
	for (auto _ : state)
		benchmark::DoNotOptimize(reduction.eval());
	// Turned off again so that whatever runs next starts from CPU evaluation.
	internal::setGpuEvaluationEnabled(false);
	state.SetBytesProcessed(state.iterations() * v.bytes());
}

// ---- many small frames -------------------------------------------------------------------------

struct Frames
{
	Frames()
	{
		for (int i = 0; i < kFrames; ++i)
		{
			auto frame = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kFrameSide, kFrameSide, 1));
			float* p = frame->mem()->typed<float>()->pointer();
			// Values run from 0 to 0.99 and shift by 0.01 from frame to frame: pixel 3 of frame 90
			// gets (21 + 90) % 100 = 11, so 0.11.
			for (int k = 0; k < kFrameSide * kFrameSide; ++k)
				p[k] = static_cast<float>((k * 7 + i) % 100) / 100.0f;
			set.add(frame);
		}
	}
	SharedImageSet set;
};

Frames& frames()
{
	static Frames f;
	return f;
}

void FramesEngineSet(benchmark::State& state)
{
	Frames& f = frames();
	internal::setGpuEvaluationEnabled(false);
	// The set is both source and destination, so the first pass leaves only 0 and 1 and each later
	// pass swaps them: 0.11 becomes 1, then 0, then 1. The amount of work per pass stays the same.
	for (auto _ : state)
		benchmark::DoNotOptimize(assign(ImageSetArray(f.set), (ImageSetArray(f.set) <= double(kThreshold)).cast<float>()));
	state.SetItemsProcessed(state.iterations() * kFrames);
}

void FramesSequential(benchmark::State& state)
{
	Frames& f = frames();
	internal::setGpuEvaluationEnabled(false);
	// One assign() per frame, in place on the same shared frames as the set version, so the two
	// differ in how the work is handed to the engine.
	for (auto _ : state)
		for (const auto& frame : f.set.images())
			benchmark::DoNotOptimize(assign(ImageArray(*frame), (ConstImageArray(*frame) <= double(kThreshold)).cast<float>()));
	state.SetItemsProcessed(state.iterations() * kFrames);
}

}

// Wall-clock time is needed because the work is spread over threads, and the main thread's CPU
// time would miss the others' share. Of the five repetitions only the aggregates reach the
// reporter.
#define TALVENOR_BENCH(NAME) \
	BENCHMARK(NAME)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)

TALVENOR_BENCH(MaskEngineCpu);
TALVENOR_BENCH(MaskHandLoop);
TALVENOR_BENCH(MaskMemcpy);
TALVENOR_BENCH(MaskItk);
TALVENOR_BENCH(MaskEngineGpu);
TALVENOR_BENCH(CentreEngineCpu);
TALVENOR_BENCH(CentreHandLoop);
TALVENOR_BENCH(CentreItk);
TALVENOR_BENCH(CentreEngineGpu);
TALVENOR_BENCH(FramesEngineSet);
TALVENOR_BENCH(FramesSequential);

int main(int argc, char** argv)
{
	// Google Benchmark does not know --quick, so it is taken out before Initialize() sees the
	// arguments. This also settles g_side before a benchmark can build the volume.
	std::vector<char*> args;
	for (int i = 0; i < argc; ++i)
		if (std::strcmp(argv[i], "--quick") == 0)
			g_side = 256;
		else
			args.push_back(argv[i]);
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());
	std::printf("image side %d, %d threads\n", g_side, omp_get_max_threads());
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// A pair is passed over silently when either time is absent, for instance when a filter left
	// one of the two out.
	auto ratio = [&](const char* reference, const char* measured, const char* goal) {
		const auto r = reporter.times.find(reference), m = reporter.times.find(measured);
		if (r == reporter.times.end() || m == reporter.times.end())
			return;
		// Throughput ratio: the reference's time over the measured time.
		std::printf("%-16s / %-16s throughput %.2fx %s\n", measured, reference, r->second / m->second, goal);
		BenchSupport::reportGoal(std::string("image math ") + measured + " " + std::to_string(g_side) + "^3, throughput", reference, r->second / m->second, goal);
	};
	ratio("MaskHandLoop", "MaskEngineCpu", "(goal >= 0.8)");
	ratio("MaskItk", "MaskEngineCpu", "(goal >= 1)");
	ratio("MaskMemcpy", "MaskEngineCpu", "");
	// Here the engine's own CPU path is the reference, so the figure is the GPU's gain over it.
	ratio("MaskEngineCpu", "MaskEngineGpu", "(reported)");
	ratio("CentreHandLoop", "CentreEngineCpu", "(goal >= 0.8)");
	ratio("CentreItk", "CentreEngineCpu", "(goal >= 1)");
	ratio("CentreEngineCpu", "CentreEngineGpu", "(reported)");
	ratio("FramesSequential", "FramesEngineSet", "");
	benchmark::Shutdown();
	return 0;
}
