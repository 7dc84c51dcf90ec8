// Field evaluation of the image warping, in one run on a 128^3 grid (--side N for another size)
// with 24 structures (closed meshes about 15 mm across, 100 control points each, about 2,400
// points), each moved by its own similarity and small displacements, built from a collection
// as a warp builds them (each structure with its region):
//   the CPU path of the warping (OpenMP), a hand-written OpenMP loop of the map over the same
//   voxels (the reference), and the GL path (on llvmpipe a CPU too; reported), its readback
//   included.
// A second reference, the plain map: the same control points without their structures' regions
// (one weighted mean of all group maps per voxel, no flow), on the CPU path; the ratio shows what
// holding each structure and flowing between them costs.
// Goal: the CPU path at least 0.9x the throughput of the hand loop. The program's compile time
// (once), the time of a request the program cache answers and its hit count are reported
// separately.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyASCDeformation.h"
#include "deformation/WarpFlow.h"
#include "plugin/ShadersRepository.h"

#include "host/core/Resource.h"
#include "host/geometry/Mesh.h"
#include "host/gl/Context.h"
#include "host/gl/ProgramCache.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/TypedImage.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"
#include "tests/support/TestMeshes.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <omp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;
using Points = ApplyASCDeformation::DeformationData;

int g_side = 128;

GL::Context* glContext()
{
	static std::unique_ptr<GL::Context> context = [] {
		auto c = GL::Context::create();
		if (c)
			c->makeCurrent();
		return c;
	}();
	return context.get();
}

// 24 structures about centres spread over the grid, each moved by its own similarity about its
// centre and its vertices by small displacements.
const Points& controlPoints()
{
	static const Points data = [] {
		std::mt19937 random(5);
		std::uniform_real_distribution<double> u(-1.0, 1.0);
		const double half = 0.45 * g_side;
		GenericASC collection;
		ASCDeformation deformation{ScaledIso3()};
		for (int g = 0; g < 24; ++g)
		{
			const std::string id = "s" + std::to_string(g);
			const Eigen::Vector3d centre(half * u(random), half * u(random), half * u(random));
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			auto mesh = TestSupport::sphere(centre, 7.5, 11, 10);
			std::vector<Eigen::Vector3d> displacements;
			for (int i = 0; i < mesh->numberOfVertices(); ++i)
				displacements.emplace_back(0.5 * u(random), 0.5 * u(random), 0.5 * u(random));
			const Eigen::Vector3d axis = Eigen::Vector3d(u(random), u(random), 1.0).normalized();
			const ScaledIso3 motion(centre, Eigen::AngleAxisd(0.1 * u(random), axis).toRotationMatrix(), 2.0 * Eigen::Vector3d(u(random), u(random), u(random)), 1.0 + 0.05 * u(random));
			AnatomicalStructureDeformation entry;
			entry.meshDeformations.emplace("mesh", AnatomicalStructurePointwiseDeformation(motion, displacements));
			deformation.structureDeformations.emplace(id, entry);
			structure->meshes().set("mesh", std::move(mesh));
			collection.addAnatomicalStructure(std::move(structure));
		}
		ApplyASCDeformation algorithm;
		return algorithm.buildDeformationData(collection, deformation, nullptr).value_or(Points());
	}();
	return data;
}

std::shared_ptr<GlDenseDeformation> field()
{
	ImageDescriptor d(PixelFloat, {g_side, g_side, g_side}, 3);
	auto f = std::make_shared<GlDenseDeformation>(d);
	return f;
}

void CpuPath(benchmark::State& state)
{
	auto f = field();
	for (auto _ : state)
		benchmark::DoNotOptimize(ApplyASCDeformation::evaluateFieldOnCpu(controlPoints(), *f));
	state.SetItemsProcessed(state.iterations() * g_side * g_side * g_side);
}

void PlainMap(benchmark::State& state)
{
	auto f = field();
	Points plain = controlPoints();
	plain.structures.clear();
	for (auto _ : state)
		benchmark::DoNotOptimize(ApplyASCDeformation::evaluateFieldOnCpu(plain, *f));
	state.SetItemsProcessed(state.iterations() * g_side * g_side * g_side);
}

void HandLoop(benchmark::State& state)
{
	auto f = field();
	SharedImage& image = f->displacementField();
	const Points& data = controlPoints();
	for (auto _ : state)
	{
		// The map's tables, made once per evaluation as the warp makes them.
		const WarpFlow::Context context(data);
		const ImageDescriptor& d = image.descriptor();
		const Eigen::Matrix4d toWorld = image.textureToWorldMatrix();
		float* values = static_cast<float*>(image.mem()->data());
		const std::int64_t rows = static_cast<std::int64_t>(d.height) * d.slices;
#pragma omp parallel for schedule(dynamic, 1)
		for (std::int64_t row = 0; row < rows; ++row)
		{
			WarpFlow::Scratch scratch;
			for (int x = 0; x < d.width; ++x)
			{
				const int y = static_cast<int>(row % d.height), z = static_cast<int>(row / d.height);
				const Eigen::Vector3d p = (toWorld * Eigen::Vector4d((x + 0.5) / d.width, (y + 0.5) / d.height, (z + 0.5) / d.slices, 1.0)).head<3>();
				const Eigen::Vector3d u = WarpFlow::forwardMap(p, data, context, scratch) - p;
				float* out = values + d.index(x, y, z);
				out[0] = static_cast<float>(u.x());
				out[1] = static_cast<float>(u.y());
				out[2] = static_cast<float>(u.z());
			}
		}
		image.setDirtyMem();
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * g_side * g_side * g_side);
}

ApplyASCDeformation& algorithm()
{
	static ApplyASCDeformation instance;
	return instance;
}

void GlPath(benchmark::State& state)
{
	if (!glContext())
	{
		state.SkipWithError("no OpenGL context");
		return;
	}
	auto f = field();
	for (auto _ : state)
	{
		if (!ApplyASCDeformation::runASCDeformationShader(controlPoints(), algorithm().programCache(), *f))
		{
			state.SkipWithError("the GL path failed");
			return;
		}
		benchmark::DoNotOptimize(f->displacementField().sharedMem());
	}
	state.SetItemsProcessed(state.iterations() * g_side * g_side * g_side);
}

// A request answered from the program cache, as every warp after the first with the same number
// of groups gets it.
void CachedProgram(benchmark::State& state)
{
	if (!glContext())
	{
		state.SkipWithError("no OpenGL context");
		return;
	}
	const std::string defines = "#define NUM_STRUCTURES " + std::to_string(controlPoints().matrices.size());
	for (auto _ : state)
		benchmark::DoNotOptimize(algorithm().programCache().getProgram({}, defines));
}

}

BENCHMARK(CachedProgram);
BENCHMARK(CpuPath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(HandLoop)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(PlainMap)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(GlPath)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
	std::vector<char*> args;
	for (int i = 0; i < argc; ++i)
		if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc)
			g_side = std::max(1, std::atoi(argv[++i]));
		else
			args.push_back(argv[i]);
	int count = static_cast<int>(args.size());
	benchmark::Initialize(&count, args.data());
	Repository_TalvenorAnatomyPluginShadersRepository shaders;
	Resource::addRepository(&shaders);
	std::printf("grid %d^3, %zu control points in %zu groups of %zu structures, %d flow steps, up to %d threads\n", g_side, controlPoints().controlPoints.size(),
		controlPoints().matrices.size(), controlPoints().structures.size(), WarpFlow::flowSteps(controlPoints()), omp_get_max_threads());
	if (glContext())
	{
		// The first request compiles; its time is the program's compile time.
		ApplyASCDeformation fresh;
		fresh.programCache().getProgram({}, "#define NUM_STRUCTURES 24");
		std::printf("warping program compiled and linked in %.3f s\n", fresh.programCache().compileSeconds());
	}
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	const double hand = reporter.time("HandLoop"), cpu = reporter.time("CpuPath"), gl = reporter.time("GlPath");
	std::printf("CpuPath / HandLoop: throughput %.2fx (goal >= 0.9)\n", hand / cpu);
	BenchSupport::reportGoal("warp CPU path, throughput", "hand loop", hand / cpu, BenchSupport::AtLeast::Yes, 0.9);
	std::printf("GlPath  / HandLoop: throughput %.2fx (reported)\n", hand / gl);
	std::printf("CpuPath / PlainMap: time %.2fx (reported: the cost of the regions and the flow)\n", cpu / reporter.time("PlainMap"));
	std::printf("program cache: %lld compilations, %lld hits\n", static_cast<long long>(algorithm().programCache().compilations()), static_cast<long long>(algorithm().programCache().hits()));
	benchmark::Shutdown();
	return 0;
}
