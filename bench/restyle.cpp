// A full restyle of 100 structures with ten items each after a sheet change, through the store
// visualisers and the GL object updates, against the bare cascade (rule filtering and combining)
// for the same items in the same run. Meshes, planes and splines have two GL objects each, so
// the restyle runs the cascade for those items twice; the ratio printed at the end compares
// against one cascade per item. Also prints how many GPU meshes the contour renderer built.
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"
#include "style/StyleSheet.h"
#include "visualisation/AnatomicalStructureVisualiser.h"
#include "visualisation/GlMeshOutline.h"
#include "visualisation/KeyValueStoreVisualiser.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/gl/GlArrow.h"
#include "host/gl/GlGraph.h"
#include "host/gl/GlMesh.h"
#include "host/gl/GlPlane.h"
#include "host/gl/GlPoint.h"
#include "host/gl/GlPointCloud.h"
#include "host/gl/GlPolyLine.h"
#include "host/gl/GlSpline.h"
#include "host/gl/GlVolumeView.h"
#include "host/gl/MeshGl.h"

#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace Talvenor;
using AnatomyPlugin::ContentType;
using ASV = AnatomicalStructureVisualiser;
using P = AnatomicalStructure;

constexpr int structureCount = 100;
const std::set<std::string> classes = {"!focus", "!selected", "!any-selected", "!is2d", "!projective"};

class Owner : public KeyValueStoreVisualiserParent<P>
{
public:
	Owner(P& structure, DataComponentList& components, std::set<GlView*>& views)
		: m_structure(structure)
		, m_components(components)
		, m_views(views)
	{
	}
	const std::set<GlView*>& views() const override { return m_views; }
	P& as() override { return m_structure; }
	DataComponentList& dataComponents() override { return m_components; }
	std::set<std::string> pseudoClasses() const override { return classes; }
	void updateAll() override {}

private:
	P& m_structure;
	DataComponentList& m_components;
	std::set<GlView*>& m_views;
};

struct Visualised
{
	Visualised(P& s, DataComponentList& components, std::set<GlView*>& views)
		: owner(s, components, views)
		, meshes(s.meshes(), owner, ASV::createGlMesh, ASV::updateGlMesh)
		, outlines(s.meshes(), owner, ASV::createGlMeshOutline, ASV::updateGlMeshOutline)
		, clouds(s.pointClouds(), owner, ASV::createGlPointCloud, ASV::updateGlPointCloud)
		, keypoints(s.keypoints(), owner, ASV::createGlPoint, ASV::updateGlPoint)
		, planes(s.planes(), owner, ASV::createGlPlane, ASV::updateGlPlane)
		, arrows(s.planes(), owner, ASV::createGlArrow, ASV::updateGlArrow)
		, splines(s.splines(), owner, ASV::createGlSpline, ASV::updateGlSpline)
		, polylines(s.splines(), owner, ASV::createGlPolyLine, ASV::updateGlPolyLine)
		, graphs(s.graphs(), owner, ASV::createGlGraph, ASV::updateGlGraph)
	{
	}

	void updateAll(DataComponentList& components, const P& s)
	{
		meshes.updateAll(components, classes, s);
		outlines.updateAll(components, classes, s);
		clouds.updateAll(components, classes, s);
		keypoints.updateAll(components, classes, s);
		planes.updateAll(components, classes, s);
		arrows.updateAll(components, classes, s);
		splines.updateAll(components, classes, s);
		polylines.updateAll(components, classes, s);
		graphs.updateAll(components, classes, s);
	}

	Owner owner;
	KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMesh, P> meshes;
	KeyValueStoreVisualiser<std::unique_ptr<Mesh>, GlMeshOutline, P> outlines;
	KeyValueStoreVisualiser<std::unique_ptr<PointCloud>, GlPointCloud, P> clouds;
	KeyValueStoreVisualiser<Eigen::Vector3d, GlPoint, P> keypoints;
	KeyValueStoreVisualiser<Eigen::Vector4d, GlPlane, P> planes;
	KeyValueStoreVisualiser<Eigen::Vector4d, GlArrow, P> arrows;
	KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlSpline, P> splines;
	KeyValueStoreVisualiser<std::unique_ptr<Spline>, GlPolyLine, P> polylines;
	KeyValueStoreVisualiser<std::unique_ptr<Graph>, GlGraph, P> graphs;
};

struct Item
{
	ContentType type;
	std::string key;
};

// 100 structures of ten items each, shown in one view, styled by the built-in sheets.
struct Scene
{
	Scene()
	{
		components.getOrCreate<ASCDisplayOptions>();
		views.insert(&view);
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
			structures.push_back(std::move(s));
		}
		// The tenth item is an image in the real collection; its style is built by the image pass,
		// so a second keypoint-like item stands in for it here.
		for (auto& s : structures)
			s->keypoints()["extra"] = Eigen::Vector3d(2, 2, 2);
		for (auto& s : structures)
			visualised.push_back(std::make_unique<Visualised>(*s, components, views));
		items = {{ContentType::Meshes, "surface"}, {ContentType::Meshes, "vessels"}, {ContentType::Meshes, "hidden"},
			{ContentType::Keypoints, "tip"}, {ContentType::Keypoints, "base"}, {ContentType::Keypoints, "extra"},
			{ContentType::Planes, "mid"}, {ContentType::Splines, "centerline"}, {ContentType::PointClouds, "cloud"},
			{ContentType::Graphs, "tree"}};
	}

	~Scene()
	{
		for (GlObject* object : std::vector<GlObject*>(view.objects()))
			view.removeObject(object);
	}

	// A sheet change: one rule edited, as a user does in the sheet editor.
	void changeSheet(int round)
	{
		components.get<ASCDisplayOptions>()->getOrAppendStyleSheet("user").appendOrModify(
			AnatomyPlugin::Selector::parse("Meshes"), [round](Properties& d) { d.setParam("line_width", 1.0 + round % 3); });
	}

	DataComponentList components;
	GlVolumeView view;
	std::set<GlView*> views;
	std::vector<std::unique_ptr<GenericAnatomicalStructure>> structures;
	std::vector<std::unique_ptr<Visualised>> visualised;
	std::vector<Item> items;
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
		const auto rules = s.components.get<ASCDisplayOptions>()->allStyles();
		for (auto& structure : s.structures)
			for (const Item& item : s.items)
			{
				const Properties none;
				auto matching = AnatomyPlugin::StyleSheet::StyleRule::filter(rules, structure->identifier(), structure->attributes(),
					item.type, item.key, none, classes);
				benchmark::DoNotOptimize(AnatomyPlugin::StyleSheet::StyleRule::combine(matching, std::cref(none)));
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
		for (std::size_t i = 0; i < s.structures.size(); ++i)
			s.visualised[i]->updateAll(s.components, *s.structures[i]);
	}
	state.counters["gpuMeshesBuilt"] = static_cast<double>(MeshGl::builtCount() - builtBefore);
}

}

BENCHMARK(referenceCascade)->Unit(benchmark::kMillisecond);
BENCHMARK(restyleStructures)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	BenchSupport::RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	const auto reference = reporter.times.find("referenceCascade");
	const auto restyle = reporter.times.find("restyleStructures");
	if (reference != reporter.times.end() && restyle != reporter.times.end() && reference->second > 0)
		std::printf("full restyle of %d structures x 10 items / bare cascade: %.2f (goal <= 1.5, <= 8 ms)\n", structureCount,
			restyle->second / reference->second);
	return 0;
}
