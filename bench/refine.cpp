// The image-based refinement: the weighted affine fit of a 128^3 displacement field against a
// hand-written single pass computing the same sums (goal >= 0.8x, bandwidth-bound), and the
// latency of a cache hit of the crops against the call that fills the cache (goal: under 1 ms).
#include "collections/AnatomicalKeys.h"
#include "collections/GenericAnatomicalStructure.h"
#include "icp_refinement/AffineFieldFit.h"
#include "icp_refinement/ASImageBasedRefine.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "tests/support/TestMeshes.h"

#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace Talvenor;

namespace {

constexpr int kSide = 128;

struct FieldAndWeights
{
	std::shared_ptr<SharedImage> field = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 3));
	std::shared_ptr<SharedImage> weights = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 1));

	FieldAndWeights()
	{
		auto* u = static_cast<float*>(field->mem()->data());
		auto* w = static_cast<float*>(weights->mem()->data());
		for (std::int64_t i = 0; i < field->descriptor().numberOfPixels(); ++i)
		{
			u[3 * i] = static_cast<float>(std::sin(0.001 * i));
			u[3 * i + 1] = static_cast<float>(std::cos(0.002 * i));
			u[3 * i + 2] = 0.5f;
			w[i] = static_cast<float>(0.5 + 0.5 * std::sin(0.0003 * i));
		}
	}
};

FieldAndWeights& data()
{
	static FieldAndWeights d;
	return d;
}

void FitMatrix(benchmark::State& state)
{
	FieldAndWeights& d = data();
	for (auto _ : state)
		benchmark::DoNotOptimize(RefinementFormulas::fitMatrix(*d.field, *d.weights));
}

// The same sums in one pass over the voxels, the world position stepped along the rows.
void HandSinglePass(benchmark::State& state)
{
	FieldAndWeights& d = data();
	const Eigen::Matrix4d toWorld = d.field->descriptorWorld().pixelToWorldMatrix();
	const auto* u = static_cast<const float*>(d.field->mem()->data());
	const auto* w = static_cast<const float*>(d.weights->mem()->data());
	for (auto _ : state)
	{
		Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
		Eigen::Matrix<double, 4, 3> right = Eigen::Matrix<double, 4, 3>::Zero();
		std::int64_t i = 0;
		for (int z = 0; z < kSide; ++z)
			for (int y = 0; y < kSide; ++y)
			{
				Eigen::Vector4d x = toWorld * Eigen::Vector4d(0, y, z, 1);
				for (int k = 0; k < kSide; ++k, ++i)
				{
					const double weight = w[i];
					normal.noalias() += weight * x * x.transpose();
					right.col(0) += weight * u[3 * i] * x;
					right.col(1) += weight * u[3 * i + 1] * x;
					right.col(2) += weight * u[3 * i + 2] * x;
					x += toWorld.col(0);
				}
			}
		const Eigen::Matrix<double, 4, 3> fit = normal.inverse() * right;
		benchmark::DoNotOptimize(fit);
	}
}

struct Pair
{
	std::unique_ptr<SharedImageSet> images = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 96, 96, 96)));
	GenericAnatomicalStructure fixed{"A"}, moving{"A"};
	ASImageBasedRefine refine{*images, *images};

	Pair()
	{
		fixed.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d::Zero(), 15.0, 16, 24);
		moving.meshes()["surface"] = TestSupport::sphere(Eigen::Vector3d(1, 0, 0), 15.0, 16, 24);
		refine.p_useDistanceVolumesAsTargetChannel = true;
	}
};

void CacheFill(benchmark::State& state)
{
	Pair p;
	for (auto _ : state)
	{
		for (auto* s : {&p.fixed, &p.moving})
			s->images().clear();
		benchmark::DoNotOptimize(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
	}
}

void CacheHit(benchmark::State& state)
{
	Pair p;
	p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr);
	for (auto _ : state)
		benchmark::DoNotOptimize(p.refine.computeCropsAndDISA(p.fixed, p.moving, nullptr));
}

}

BENCHMARK(FitMatrix)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(HandSinglePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(CacheFill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	std::printf("FitMatrix / HandSinglePass throughput %.2fx (goal >= 0.8)\n", reporter.time("HandSinglePass") / reporter.time("FitMatrix"));
	std::printf("CacheHit %.4f ms (goal < 1 ms), %.0fx faster than CacheFill\n", reporter.time("CacheHit"), reporter.time("CacheFill") / reporter.time("CacheHit"));
	return 0;
}
