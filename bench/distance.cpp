// Signed-distance images and centres of mass against references, in one run:
//   distanceImage of 4 meshes (about 20 000 triangles each) on a 256^3 grid, on the GPU route
//   and on the CPU route, against rasterising the same meshes and running ITK's signed Maurer
//   transform on each directly (goal: at most 1.5x its time: the exact distances within 3 voxels
//   of each surface, the union and the copies cost little); both timed after one call, whose
//   time (with the GPU route's texture allocation) is shown as first_call_ms;
//   centerOfMass of a 256^3 float image against a hand-written one-pass loop (goal: at most
//   4.5x its time: the formula sums channel by channel, four passes).
#include "toolbox/BoundingGrids.h"
#include "toolbox/ImageFormulas.h"

#include "collections/GenericAnatomicalStructure.h"

#include "host/gl/Context.h"
#include "host/gl/ExprGl.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "host/processing/MeshRasterisation.h"

#include "distance_itk.h"
#include "support/Goals.h"
#include "support/RatioReporter.h"
#include "tests/support/TestMeshes.h"

#include "support/CentreSums.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Talvenor;

constexpr int side = 256;

struct Meshes
{
	Meshes()
		: structure("bench")
	{
		const Eigen::Vector3d centres[4] = {{-55, -55, 0}, {55, -55, 10}, {-55, 55, -10}, {55, 55, 0}};
		for (int i = 0; i < 4; ++i)
			structure.meshes().set("mesh" + std::to_string(i), TestSupport::sphere(centres[i], 45.0, 71, 142));
		ImageDescriptor d(PixelFloat, side, side, side);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		grid = ImageDescriptorWorld(d, Eigen::Matrix4d::Identity());
	}
	GenericAnatomicalStructure structure;
	ImageDescriptorWorld grid;
};

Meshes& meshes()
{
	static Meshes m;
	return m;
}

GL::Context* glContext()
{
	static std::unique_ptr<GL::Context> context = GL::Context::create();
	if (context)
		context->makeCurrent();
	return context.get();
}

void DistanceImage(benchmark::State& state)
{
	Meshes& m = meshes();
	const bool gpu = state.range(0) != 0;
	if (gpu && !glContext())
	{
		state.SkipWithError("no GL context");
		return;
	}
	ImageMath::internal::setGpuEvaluationEnabled(gpu);
	// The first call also makes the GPU route's textures, which later calls take from the
	// context's pool: timed apart, and shown beside the steady figure.
	const auto start = std::chrono::steady_clock::now();
	benchmark::DoNotOptimize(AnatomyPluginUtils::distanceImage(m.structure, m.grid)->sharedMem().get());
	state.counters["first_call_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	for (auto _ : state)
	{
		auto image = AnatomyPluginUtils::distanceImage(m.structure, m.grid);
		// The caller's first read of a GPU image brings it to CPU memory: part of the cost.
		benchmark::DoNotOptimize(image->sharedMem().get());
	}
	ImageMath::internal::setGpuEvaluationEnabled(false);
}

// Rasterise and transform each mesh, nothing more.
void RasteriseAndMaurer(benchmark::State& state)
{
	Meshes& m = meshes();
	const int size[3] = {side, side, side};
	const double spacing[3] = {1.0, 1.0, 1.0};
	std::vector<unsigned char> mask(static_cast<std::size_t>(side) * side * side);
	std::vector<float> out(mask.size());
	const auto run = [&] {
		for (const auto& [key, entry] : m.structure.meshes())
		{
			Processing::rasteriseMesh(*entry.value(), m.grid, mask.data());
			maurerDistance(mask.data(), size, spacing, out.data());
			benchmark::DoNotOptimize(out.data());
		}
	};
	// Once before timing, as distanceImage is: neither side's figure holds its buffers' first touch.
	run();
	for (auto _ : state)
		run();
}

std::shared_ptr<SharedImage> weights()
{
	static std::shared_ptr<SharedImage> image = [] {
		auto result = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, side, side, side));
		float* w = result->mem()->typed<float>()->pointer();
		std::mt19937 random(7);
		std::uniform_real_distribution<float> value(0.0f, 10.0f);
		for (std::int64_t i = 0; i < result->descriptor().numberOfElements(); ++i)
			w[i] = value(random);
		result->setSpacing(Eigen::Vector3d(0.8, 0.8, 1.5), true);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.0, -20.0, 5.0);
		result->setMatrixToWorld(pose);
		return result;
	}();
	return image;
}

void CentreOfMass(benchmark::State& state)
{
	const auto image = weights();
	ImageMath::internal::setGpuEvaluationEnabled(false);
	for (auto _ : state)
		benchmark::DoNotOptimize(AnatomyPluginUtils::centerOfMass(*image));
}

// One pass: per row the weighted index sum and the weight sum, mapped to world once per row.
void CentreOfMassOnePass(benchmark::State& state)
{
	const auto image = weights();
	const float* w = image->mem()->typed<float>()->pointer();
	const Eigen::Matrix4d m = image->descriptorWorld().pixelToWorldMatrix();
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(BenchSupport::onePassCentreSums(w, side, m));
	}
}

}

BENCHMARK(RasteriseAndMaurer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DistanceImage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CentreOfMassOnePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CentreOfMass)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	std::printf("grid side %d, up to %d threads\n", side, omp_get_max_threads());
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	const double reference = reporter.time("RasteriseAndMaurer");
	using BenchSupport::AtLeast;
	BenchSupport::reportGoal("distanceImage 4 meshes 256^3, GPU route, time ratio", "rasterise + ITK Maurer", reporter.time("DistanceImage/1") / reference,
							 AtLeast::No, 1.5);
	BenchSupport::reportGoal("distanceImage 4 meshes 256^3, CPU route, time ratio", "rasterise + ITK Maurer", reporter.time("DistanceImage/0") / reference,
							 AtLeast::No, 1.5);
	BenchSupport::reportGoal("centerOfMass 256^3, time ratio", "hand one-pass loop", reporter.time("CentreOfMass") / reporter.time("CentreOfMassOnePass"),
							 AtLeast::No, 4.5);
	benchmark::Shutdown();
	return 0;
}
