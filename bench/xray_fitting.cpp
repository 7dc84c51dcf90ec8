// Simulated radiographs: the rasterising renderer against a per-pixel Moller-Trumbore loop over
// all triangles (the same image), at 2,000 and 20,000 triangles into two 128-pixel views, and
// evaluations per second of the fitting's whole cost function.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "plugin/RegistrationMethods.h"
#include "shape_model/ASC2D3DRegistration.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/XRayRendering.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include "../tests/support/TestMeshes.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

using namespace Talvenor;

namespace {

constexpr int side = 128;

// Rings and segments giving about 2,000 and 20,000 triangles.
std::unique_ptr<Mesh> ellipsoid(int triangles)
{
	// Just two grids exist: an argument of 20000 or more takes the fine one and anything smaller
	// the coarse one, so 5000 would still give about 2,000 triangles.
	const int rings = triangles >= 20000 ? 71 : 22;
	const int segments = triangles >= 20000 ? 143 : 46;
	auto mesh = TestSupport::sphere(Eigen::Vector3d::Zero(), 1.0, rings, segments);
	std::vector<Eigen::Vector3d> v = mesh->vertices();
	// The unit sphere is stretched to half-axes 20, 14 and 10, whose tips costFunction uses as its
	// keypoints. Changing them here means changing them there.
	for (auto& p : v)
		p = Eigen::Vector3d(20 * p.x(), 14 * p.y(), 10 * p.z());
	mesh->setGeometry(v, mesh->faces());
	return mesh;
}

// One camera looks along z and the other along x, so between them the views show the extent of the
// ellipsoid in all three axes.
std::vector<CT::ProjectionMatrix> views()
{
	return {CT::lookAtProjection({0, 0, -1000}, {0, 0, 0}, {0, 1, 0}, 2000, side, side),
		CT::lookAtProjection({-1000, 0, 0}, {0, 0, 0}, {0, 1, 0}, 2000, side, side)};
}

void rasterise(benchmark::State& state)
{
	auto mesh = ellipsoid(static_cast<int>(state.range(0)));
	const auto vertices = CT::worldVertices(*mesh);
	// Mesh and world vertices are made before the loop and stay out of the time. One iteration
	// covers both views, including the building of their projections.
	for (auto _ : state)
		for (const auto& p : views())
			benchmark::DoNotOptimize(CT::renderPathLength(vertices, mesh->faces(), p, side, side));
}

void rayCastingReference(benchmark::State& state)
{
	auto mesh = ellipsoid(static_cast<int>(state.range(0)));
	const auto vertices = CT::worldVertices(*mesh);
	// The loop has the same shape as in rasterise, so the ratio of the two times compares the
	// renderers alone.
	for (auto _ : state)
		for (const auto& p : views())
			benchmark::DoNotOptimize(CT::renderPathLengthByRayCasting(vertices, mesh->faces(), p, side, side));
}

void costFunction(benchmark::State& state)
{
	auto mesh = ellipsoid(2000);
	// The images must be rendered before the mesh is moved into the structure below, which leaves
	// this pointer empty.
	auto images = CT::makeXRayViews(*mesh, views(), side, side);
	GenericASC collection;
	auto structure = std::make_unique<GenericAnatomicalStructure>("bone");
	structure->meshes().set("mesh", std::move(mesh));
	for (const auto& [key, p] : std::vector<std::pair<std::string, Eigen::Vector3d>>{{"x", {20, 0, 0}}, {"y", {0, 14, 0}}, {"z", {0, 0, 10}}})
		structure->keypoints()[key] = p;
	collection.addAnatomicalStructure(std::move(structure));
	collection.setFocus(0);
	ASC2D3DRegistration fitting(*images, collection, nullptr);
	// This trial evaluation runs outside the timed loop. If it yields no value, the benchmark ends
	// with an error instead of a meaningless time.
	if (!fitting.costFunctionValue())
	{
		state.SkipWithError("the fitting could not be set up");
		return;
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(fitting.costFunctionValue());
}

}

BENCHMARK(rasterise)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(rayCastingReference)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(costFunction)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	Log::setStderrLevel(4);
	AnatomyPlugin::registerRegistrationMethods(ASCRegistrationMethod::factory());
	// Initialize takes the library's own flags out of argv, so whatever is left after it is
	// unknown and ends the program with 1.
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	const auto time = [&reporter](const std::string& name) { return reporter.time(name); };
	// These strings are the Arg values of the registrations above as they appear in the benchmark
	// names, so the two must change together.
	for (const char* n : {"2000", "20000"})
	{
		// The ratio is reference over ours: 50 ms against 4 ms gives 12.5x and meets the goal,
		// which is set for 20,000 triangles only.
		const double ours = time(fmt::format("rasterise/{}", n));
		const double reference = time(fmt::format("rayCastingReference/{}", n));
		fmt::print("two {}-pixel views of {} triangles: {:.2f} ms vs {:.1f} ms per-pixel ray casting: {:.1f}x{}\n", side, n, ours, reference,
				   reference / ours, std::string(n) == "20000" ? (reference / ours >= 10.0 ? " (goal >= 10x: met)" : " (goal >= 10x: NOT met)") : "");
		if (std::string(n) == "20000")
			BenchSupport::reportGoal("X-ray rasterisation of 20000 triangles, throughput", "per-pixel ray casting", reference / ours, BenchSupport::AtLeast::Yes, 10.0);
	}
	const double cost = time("costFunction");
	// The time is in milliseconds, so 4 ms per evaluation gives 1000 / 4 = 250 per second.
	fmt::print("cost function at 2,000 triangles, finest level: {:.2f} ms, {:.0f} evaluations per second\n", cost, 1000.0 / cost);
	return 0;
}
