// Applying a collection deformation in place and averaging structure deformations, each against
// a hand-written loop over the same raw arrays in the same run. The ratios (reference time over
// library time, so 1 means as fast as the loop) are printed after the table.
//
// Application: 24 structures with a 100k-vertex mesh and a 1k-point cloud each, every key with a
// pointwise deformation carrying displacements. The reference applies the same 4x4 matrix and
// displacement to copies of the vertex arrays. The application recomputes mesh normals, which the
// reference does not: the goal is measured on meshes without faces ("withoutNormals"), less the
// little their normals pass still costs, and the same meshes with faces ("withNormals") are
// reported with the normals' own cost ("normals").
// Averaging: 10 structure deformations with 100k displacements under one mesh key, against a
// weighted sum over the same displacement lists.
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ASCDeformation.h"
#include "deformation/ApplyDeformation.h"
#include "deformation/AverageDeformations.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

constexpr int structureCount = 24;
constexpr int meshVertices = 100000;
constexpr int cloudPoints = 1000;

// Draws from the caller's generator, so each call advances it and the order of calls decides the
// data. Every coordinate lies in [-extent, extent).
std::vector<Eigen::Vector3d> randomPoints(int n, std::mt19937& rng, double extent)
{
	std::uniform_real_distribution<double> u(-extent, extent);
	std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(n));
	for (auto& p : points)
		p = Eigen::Vector3d(u(rng), u(rng), u(rng));
	return points;
}

// A mesh of the vertices, in a strip of triangles (so that normals have work to do) or without
// faces (so that the normals the application recomputes cost next to nothing).
std::unique_ptr<Mesh> stripMesh(const std::vector<Eigen::Vector3d>& vertices, bool faces)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->beginUpdate();
	for (const auto& v : vertices)
		mesh->addVertex(v);
	// With faces false the condition fails at once and no face is added; fewer than three vertices
	// also give none, otherwise n vertices give n - 2 triangles. Odd triangles swap their last two
	// indices to keep one winding along the strip: (0, 1, 2) is followed by (1, 3, 2), which runs
	// the shared edge 1-2 the other way.
	for (int i = 0; faces && i + 2 < int(vertices.size()); ++i)
		mesh->addFace(i % 2 ? Eigen::Vector3i(i, i + 2, i + 1) : Eigen::Vector3i(i, i + 1, i + 2));
	mesh->endUpdate();
	return mesh;
}

// Small moves that stay finite however often they are applied in place.
ScaledIso3 smallMove()
{
	// The axis is normalised because AngleAxisd expects a unit vector; the angle is 0.001 radians.
	return ScaledIso3(Eigen::Vector3d(1, 2, 3), Eigen::AngleAxisd(1e-3, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(), Eigen::Vector3d(1e-3, 0, -1e-3), 1.0);
}

// Holds one collection, its deformation and the raw arrays both were built from, so that the
// library and the reference loop work on equal input.
struct ApplicationFixture
{
	explicit ApplicationFixture(bool faces)
	{
		// The seed is fixed and faces draws no numbers, so the fixtures with and without faces get
		// identical points and displacements.
		std::mt19937 rng(1);
		deformation.linearPart = smallMove();
		for (int s = 0; s < structureCount; ++s)
		{
			const std::string id = fmt::format("Structure{:02}", s);
			auto structure = std::make_unique<GenericAnatomicalStructure>(id);
			meshPoints.push_back(randomPoints(meshVertices, rng, 50.0));
			cloudPointsList.push_back(randomPoints(cloudPoints, rng, 50.0));
			structure->meshes().set("mesh", stripMesh(meshPoints.back(), faces));
			structure->pointClouds().set("cloud", std::make_unique<PointCloud>(cloudPointsList.back()));
			// No matrix is given at structure level; the reference accordingly multiplies only the
			// collection's linear part and the one of each key.
			AnatomicalStructureDeformation entry{ScaledIso3(std::nullopt)};
			meshDisplacements.push_back(randomPoints(meshVertices, rng, 1e-4));
			cloudDisplacements.push_back(randomPoints(cloudPoints, rng, 1e-4));
			// The key must be the one the mesh was stored under above, and the displacement list
			// must have one entry per vertex. The fixture keeps its own list for the reference
			// loop.
			entry.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(smallMove(), meshDisplacements.back()));
			entry.pointCloudDeformations.insert_or_assign("cloud", AnatomicalStructurePointwiseDeformation(smallMove(), cloudDisplacements.back()));
			deformation.structureDeformations.insert_or_assign(id, std::move(entry));
			collection.addAnatomicalStructure(std::move(structure));
		}
	}

	GenericASC collection;
	ASCDeformation deformation{ScaledIso3(std::nullopt)};
	// Entry s of each list belongs to the structure added in round s. These lists are never
	// written after construction, whereas the collection moves with each application.
	std::vector<std::vector<Eigen::Vector3d>> meshPoints, cloudPointsList, meshDisplacements, cloudDisplacements;
};

// Each fixture is built on first use and then shared by all benchmarks that ask for it, so changes
// to its collection carry over from one run to the next. Asking for the one with faces also builds
// the one without, as its static comes first.
ApplicationFixture& applicationFixture(bool faces)
{
	static ApplicationFixture withoutFaces(false);
	if (!faces)
		return withoutFaces;
	static ApplicationFixture withFaces(true);
	return withFaces;
}

// Points handled per iteration: 24 * (100000 + 1000) = 2424000.
constexpr std::int64_t appliedPoints = std::int64_t(structureCount) * (meshVertices + cloudPoints);

void referenceMatrixAndDisplacementLoop(benchmark::State& state)
{
	ApplicationFixture& f = applicationFixture(false);
	// Both moves are folded into one matrix outside the timed loop. The right-hand factor acts
	// first, so a point takes its key's move and then the collection's.
	const Eigen::Matrix4d m = (f.deformation.linearPart * smallMove()).toMatrix();
	// Copies, because the loop overwrites its points. They are made once per call, so iterations
	// build on each other as they do in the in-place application.
	std::vector<std::vector<Eigen::Vector3d>> meshes = f.meshPoints, clouds = f.cloudPointsList;
	const auto apply = [&m](std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& displacements) {
		// The displacement is added before the matrix is applied. homogeneous() appends a 1 so
		// that the translation counts, and head<3>() drops the fourth component without dividing
		// by it, which suits an affine matrix.
		for (std::size_t i = 0; i < points.size(); ++i)
			points[i] = (m * (points[i] + displacements[i]).homogeneous()).head<3>();
	};
	for (auto _ : state)
	{
		for (int s = 0; s < structureCount; ++s)
		{
			apply(meshes[std::size_t(s)], f.meshDisplacements[std::size_t(s)]);
			apply(clouds[std::size_t(s)], f.cloudDisplacements[std::size_t(s)]);
		}
		// Together these two calls make the compiler treat the written points as observed, so the
		// loop can't be optimised away.
		benchmark::DoNotOptimize(meshes.front().front());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * appliedPoints);
}

void applyCollectionInPlace(benchmark::State& state, bool faces)
{
	ApplicationFixture& f = applicationFixture(faces);
	for (auto _ : state)
	{
		// Source and target are the same collection, so each iteration starts from the positions
		// the previous one left.
		const bool ok = applyDeformation(f.collection, f.deformation, f.collection, false, false);
		benchmark::DoNotOptimize(ok);
	}
	state.SetItemsProcessed(state.iterations() * appliedPoints);
}

// What the application spends on mesh normals, measured alone on the same meshes.
void normals(benchmark::State& state, bool faces)
{
	ApplicationFixture& f = applicationFixture(faces);
	for (auto _ : state)
	{
		for (int s = 0; s < structureCount; ++s)
		{
			// Reaches into the shared fixture, so the normals are computed on vertices as the
			// application runs before it left them; the vertices themselves are not moved here.
			Mesh& mesh = *f.collection.anatomicalStructure(s)->meshes()["mesh"].value();
			mesh.beginUpdate();
			mesh.computeFaceNormals();
			mesh.computeVertexNormals(Mesh::VertexNormalWeighting::AngleAndArea);
			mesh.endUpdate();
		}
	}
	state.SetItemsProcessed(state.iterations() * appliedPoints);
}

constexpr int averagedInputs = 10;
constexpr int averagedDisplacements = 100000;

// Ten equally weighted inputs under one mesh key, built from a fixed seed. Both averaging
// benchmarks read them through const references, so no run changes the data of the next.
struct AverageFixture
{
	AverageFixture()
	{
		std::mt19937 rng(2);
		for (int i = 0; i < averagedInputs; ++i)
		{
			// The inputs differ in their linear part too: the rotation about z grows from 0 to
			// 0.09 radians and the x value from 0 to 9.
			AnatomicalStructureDeformation d(ScaledIso3(Eigen::Vector3d::Zero(), Eigen::AngleAxisd(0.01 * i, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(i, 0, 0), 1.0));
			d.meshDeformations.insert_or_assign("mesh", AnatomicalStructurePointwiseDeformation(ScaledIso3(Eigen::Vector3d::Zero()), randomPoints(averagedDisplacements, rng, 1.0)));
			inputs.push_back(std::move(d));
			// Each weight is 0.1, so they add up to 1 within rounding.
			weights.push_back(1.0 / averagedInputs);
		}
	}
	std::vector<AnatomicalStructureDeformation> inputs;
	std::vector<double> weights;
};

AverageFixture& averageFixture()
{
	static AverageFixture fixture;
	return fixture;
}

void referenceWeightedSum(benchmark::State& state)
{
	const AverageFixture& f = averageFixture();
	for (auto _ : state)
	{
		// The zeroed result is allocated inside the timed loop, since the library call also
		// produces a new result each time.
		std::vector<Eigen::Vector3d> sum(std::size_t(averagedDisplacements), Eigen::Vector3d::Zero());
		for (int i = 0; i < averagedInputs; ++i)
		{
			// Dereferencing relies on the fixture having given every input a displacement list
			// under this key; at() throws if the key is absent.
			const auto& d = *f.inputs[std::size_t(i)].meshDeformations.at("mesh").displacements;
			// Only displacements are summed here; the inputs' linear parts have no counterpart in
			// this loop. Going input by input reads one list at a time from front to back.
			for (std::size_t k = 0; k < sum.size(); ++k)
				sum[k] += f.weights[std::size_t(i)] * d[k];
		}
		benchmark::DoNotOptimize(sum.data());
		benchmark::ClobberMemory();
	}
	// The product is evaluated from the left, so it stays in the 64-bit type of iterations(); one
	// iteration counts 10 * 100000 = 1000000 items.
	state.SetItemsProcessed(state.iterations() * averagedInputs * averagedDisplacements);
}

void averageStructureDeformations(benchmark::State& state)
{
	const AverageFixture& f = averageFixture();
	for (auto _ : state)
	{
		AnatomicalStructureDeformation average = averageDeformations(f.inputs, f.weights, nullptr);
		benchmark::DoNotOptimize(average.meshDeformations);
	}
	state.SetItemsProcessed(state.iterations() * averagedInputs * averagedDisplacements);
}

// Both names must match the keys under which the reporter stored the times. With 30 ms for the
// reference and 40 ms for the library the ratio is 0.75, which meets a goal of 0.5.
void printRatio(const BenchSupport::RatioReporter& reporter, const std::string& what, const std::string& reference, double goal)
{
	const auto main = reporter.times.find(what);
	const auto ref = reporter.times.find(reference);
	// A benchmark without a recorded time, for instance one left out by a filter, yields no line
	// and no goal; the last test also keeps the division below from dividing by zero.
	if (main == reporter.times.end() || ref == reporter.times.end() || main->second <= 0.0)
		return;
	const double ratio = ref->second / main->second;
	fmt::print("{} vs {}: {:.2f}x the reference throughput (goal >= {:.2f}x): {}\n", what, reference, ratio, goal, ratio >= goal ? "met" : "NOT met");
	BenchSupport::reportGoal(what + ", throughput", reference, ratio, BenchSupport::AtLeast::Yes, goal);
}

}

// Wall time is measured, so work spread over threads counts by its duration and not by the sum of
// processor time. Five repetitions are reduced to their aggregates.
BENCHMARK(referenceMatrixAndDisplacementLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
// The second argument becomes part of the name, applyCollectionInPlace/withoutNormals, which main
// looks up; renaming it here means changing it there. The third is passed on as faces.
BENCHMARK_CAPTURE(applyCollectionInPlace, withoutNormals, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(applyCollectionInPlace, withNormals, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(normals, withoutFaces, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(normals, withFaces, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(referenceWeightedSum)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(averageStructureDeformations)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
	Talvenor::Log::setStderrLevel(4);
	BenchSupport::RatioReporter reporter;
	// Has to come before the lookups below, which read the times this run puts into the reporter.
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto time = [&reporter](const std::string& name) { return reporter.time(name); };
	const double reference = time("referenceMatrixAndDisplacementLoop");
	// Takes the small normals pass off the faceless run. With 50 ms applied, 2 ms of normals and a
	// 30 ms reference, bare is 48 ms and the ratio 30 / 48 = 0.625, above the goal of 0.5.
	const double bare = time("applyCollectionInPlace/withoutNormals") - time("normals/withoutFaces");
	fmt::print("applyCollectionInPlace without normals (faceless meshes, their normals pass taken off) vs the reference loop: {:.2f}x the reference throughput (goal >= 0.50x): {}\n", reference / bare, reference / bare >= 0.5 ? "met" : "NOT met");
	BenchSupport::reportGoal("applyCollectionInPlace without normals, throughput", "referenceMatrixAndDisplacementLoop", reference / bare,
							 BenchSupport::AtLeast::Yes, 0.5);
	fmt::print("applyCollectionInPlace on faceless meshes, normals pass included: {:.2f}x the reference throughput\n", reference / time("applyCollectionInPlace/withoutNormals"));
	// Here the normals' cost is added to the reference instead of taken off the application: 30 ms
	// plus 40 ms of normals against 80 ms gives 0.875. This figure is printed only and has no
	// goal.
	fmt::print("applyCollectionInPlace with normals vs the reference loop plus normals: {:.2f}x (normals alone {:.1f} ms of {:.1f} ms)\n", (reference + time("normals/withFaces")) / time("applyCollectionInPlace/withNormals"), time("normals/withFaces"), time("applyCollectionInPlace/withNormals"));
	printRatio(reporter, "averageStructureDeformations", "referenceWeightedSum", 0.5);
	return 0;
}
