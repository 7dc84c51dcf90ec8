// A full restyle of a collection of 100 structures with ten items each after a sheet change,
// through the collection visualiser (pseudo-classes, store visualisers, GL object updates, the
// image pass) into a volume and a slice view, against the bare cascade (rule filtering and
// combining) for the same items in the same run. Meshes, planes and splines have two GL objects
// each, which share their item's style within a restyle. Also prints how many GPU meshes the
// contour renderer built.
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
#include "host/gl/GlSliceView.h"
#include "host/gl/GlVolumeView.h"
#include "host/gl/MeshGl.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "support/Goals.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;
using AnatomyPlugin::ContentType;

constexpr int structureCount = 100;

struct Item
{
	ContentType type;
	std::string key;
};

// 100 structures of ten items each, shown in a volume and a slice view, styled by the built-in
// sheets.
struct Scene
{
	Scene()
	{
		for (int i = 0; i < structureCount; ++i)
		{
			auto s = std::make_unique<GenericAnatomicalStructure>("Spine.L" + std::to_string(i));
			for (const char* key : {"surface", "vessels", "hidden"})
			{
				auto mesh = std::make_unique<Mesh>();
				mesh->setGeometry({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}, {{0, 1, 2}});
				s->meshes().set(key, std::move(mesh));
			}
			s->keypoints()["tip"] = Eigen::Vector3d(1, 2, 3);
			s->keypoints()["base"] = Eigen::Vector3d(0, 0, 0);
			s->planes()["mid"] = Eigen::Vector4d(0, 0, 1, -1);
			s->splines().set("centerline", std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)}));
			s->pointClouds().set("cloud", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{Eigen::Vector3d(0, 0, 0)}));
			s->graphs().set("tree", std::make_unique<Graph>());
			s->graphs()["tree"].value()->addNode(Eigen::Vector3d(0, 0, 0));
			s->images().set("ct", std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2))));
			collection.addAnatomicalStructure(std::move(s));
		}
		visualiser.views() = {&volume, &slice};
		for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
			visualiser.onAdd(collection.anatomicalStructure(i));
		visualiser.addToViews(visualiser.views());
		items = {{ContentType::Meshes, "surface"}, {ContentType::Meshes, "vessels"}, {ContentType::Meshes, "hidden"},
			{ContentType::Keypoints, "tip"}, {ContentType::Keypoints, "base"}, {ContentType::Images, "ct"},
			{ContentType::Planes, "mid"}, {ContentType::Splines, "centerline"}, {ContentType::PointClouds, "cloud"},
			{ContentType::Graphs, "tree"}};
		for (int i = 0; i < collection.numAnatomicalStructures(); ++i)
			classes.push_back(visualiser.pseudoClasses(*collection.anatomicalStructure(i)));
	}

	~Scene() { visualiser.removeFromViews(visualiser.views()); }

	ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	// A sheet change: one rule edited, as a user does in the sheet editor.
	void changeSheet(int round)
	{
		options().getOrAppendStyleSheet("user").appendOrModify(
			AnatomyPlugin::Selector::parse("Meshes"), [round](Properties& d) { d.setParam("line_width", 1.0 + round % 3); });
	}

	GenericASC collection;
	GlVolumeView volume;
	GlSliceView slice;
	ASCVisualiser visualiser{collection};
	std::vector<Item> items;
	// The reference is handed each structure's pseudo-classes; the restyle asks for them itself.
	std::vector<std::set<std::string>> classes;
};

Scene& scene()
{
	static Scene s;
	return s;
}

void referenceCascade(benchmark::State& state)
{
	Scene& s = scene();
	int round = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		s.changeSheet(++round);
		state.ResumeTiming();
		const auto rules = s.options().allStyles();
		for (int i = 0; i < s.collection.numAnatomicalStructures(); ++i)
		{
			const AnatomicalStructure& structure = *s.collection.anatomicalStructure(i);
			const std::set<std::string>& classes = s.classes[i];
			for (const Item& item : s.items)
			{
				const Properties none;
				auto matching = AnatomyPlugin::StyleSheet::StyleRule::filter(rules, structure.identifier(), structure.attributes(),
					item.type, item.key, none, classes);
				benchmark::DoNotOptimize(AnatomyPlugin::StyleSheet::StyleRule::combine(matching, std::cref(none)));
			}
		}
	}
}

void restyleStructures(benchmark::State& state)
{
	Scene& s = scene();
	const long long builtBefore = MeshGl::builtCount();
	int round = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		s.changeSheet(++round);
		state.ResumeTiming();
		s.visualiser.updateAll();
	}
	state.counters["gpuMeshesBuilt"] = static_cast<double>(MeshGl::builtCount() - builtBefore);
}

}

BENCHMARK(referenceCascade)->Unit(benchmark::kMillisecond);
BENCHMARK(restyleStructures)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto reference = reporter.times.find("referenceCascade");
	const auto restyle = reporter.times.find("restyleStructures");
	if (reference != reporter.times.end() && restyle != reporter.times.end() && reference->second > 0)
		std::printf("full restyle of %d structures x 10 items / bare cascade: %.2f (goal <= 1.5, <= 8 ms)\n", structureCount,
			restyle->second / reference->second);
	if (reference != reporter.times.end() && restyle != reporter.times.end() && reference->second > 0)
	{
		BenchSupport::reportGoal("full restyle, time ratio", "bare cascade", restyle->second / reference->second, BenchSupport::AtLeast::No, 1.5);
		BenchSupport::reportGoal("full restyle", "none (time)", restyle->second, BenchSupport::AtLeast::No, 8.0, " ms");
	}
	return 0;
}
