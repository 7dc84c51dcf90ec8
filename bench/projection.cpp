// One refresh of the projection panel on a collection of 24 structures (keypoints, a mesh, a
// spline, a point cloud and a graph each) after a sheet change: every projected structure
// restyled with its pseudo-classes, against the ordinary structure visualisers restyling the same
// content in the same run (the reference, without the image pass's slice view).
#include "collection_editor/ProjectedAnatomicalStructure.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"
#include "style/StyleSheet.h"
#include "visualisation/ASCVisualiser.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlVolumeView.h"
#include "host/image/SharedImageSet.h"

#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace Talvenor;

// The collection itself gets a projection too, so 24 structures give 25 projections to refresh.
constexpr int structureCount = 24;

// Owns both sides of the comparison over one collection. Members are destroyed in reverse order,
// so the visualiser and the projections go before the views, the X-ray set and the collection they
// were built on; keep that declaration order.
struct Scene
{
	Scene()
	{
		for (int i = 0; i < structureCount; ++i)
		{
			auto s = std::make_unique<GenericAnatomicalStructure>("Spine.L" + std::to_string(i));
			auto mesh = std::make_unique<Mesh>();
			mesh->setGeometry({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}, {{0, 1, 2}});
			s->meshes().set("surface", std::move(mesh));
			s->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
			s->keypoints()["base"] = Eigen::Vector3d(0, 0, 0);
			s->splines().set("centerline", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)}));
			s->pointClouds().set("cloud", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{Eigen::Vector3d(0, 0, 0)}));
			s->graphs().set("tree", std::make_unique<Graph>());
			s->graphs()["tree"].value()->addNode(Eigen::Vector3d(0, 0, 0));
			collection.addAnatomicalStructure(std::move(s));
		}
		// Runs after the first loop because each projection is built on a structure that must
		// already be in the collection.
		for (int i = 0; i < structureCount; ++i)
			projections.push_back(
				std::make_unique<ProjectedAnatomicalStructure>(*collection.anatomicalStructure(i), collection, &projected, xray));
		// The collection is passed as structure and as collection, which makes this last entry the
		// projection of the whole.
		projections.push_back(std::make_unique<ProjectedAnatomicalStructure>(collection, collection, &projected, xray));
		visualiser.views() = {&ordinary};
		for (int i = 0; i < structureCount; ++i)
			visualiser.onAdd(collection.anatomicalStructure(i));
		visualiser.addToViews(visualiser.views());
	}

	// A destructor body runs before the members are destroyed, so the view is still alive while
	// the visualiser detaches from it.
	~Scene() { visualiser.removeFromViews(visualiser.views()); }

	// The width cycles through 2, 3, 1 for rounds 1, 2, 3, so two successive rounds never set the
	// same value and each timed restyle follows a real change.
	void changeSheet(int round)
	{
		collection.components().getOrCreate<ASCDisplayOptions>().getOrAppendStyleSheet("user").appendOrModify(
			AnatomyPlugin::Selector::parse("Meshes"), [round](Properties& d) { d.setParam("line_width", 1.0 + round % 3); });
	}

	GenericASC collection;
	SharedImageSet xray;
	GlVolumeView projected;
	GlVolumeView ordinary;
	std::vector<std::unique_ptr<ProjectedAnatomicalStructure>> projections;
	ASCVisualiser visualiser{collection};
};

// Built on the first call and then shared by both benchmarks, ahead of their timed loops.
Scene& scene()
{
	static Scene s;
	return s;
}

void referenceVisualisers(benchmark::State& state)
{
	Scene& s = scene();
	int round = 0;
	for (auto _ : state)
	{
		// Pausing keeps the sheet edit out of the result; the restyle alone is timed.
		state.PauseTiming();
		s.changeSheet(++round);
		state.ResumeTiming();
		s.visualiser.updateAll();
	}
}

void projectionRefresh(benchmark::State& state)
{
	Scene& s = scene();
	int round = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		s.changeSheet(++round);
		state.ResumeTiming();
		// Each projection gets its own current pseudo-classes back, so the sheet is what differs
		// between rounds.
		for (auto& projection : s.projections)
			projection->update(projection->pseudoClasses(), s.collection);
	}
}

}

BENCHMARK(referenceVisualisers)->Unit(benchmark::kMicrosecond);
BENCHMARK(projectionRefresh)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	// Results are looked up by name, so these strings must match the registered functions.
	const double reference = reporter.time("referenceVisualisers");
	const double refresh = reporter.time("projectionRefresh");
	// A reference time of zero would make the ratio meaningless, so nothing is printed then.
	if (reference > 0)
		std::printf("projection refresh of %d structures: %.1f us; / ordinary restyle: %.2f (reported, no goal)\n",
			structureCount, refresh, refresh / reference);
	return 0;
}
