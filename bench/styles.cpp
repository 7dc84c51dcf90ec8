// The full restyle of a collection: the combined style of every item of 100 structures with ten
// items each under the five built-in sheets, as a visualiser asks for it after a sheet change,
// once after a change that keeps the rule list and once after one that changes it.
// Measured in the same run against two references: matching the same rules for every item with a
// plain loop (no combining), and copying one declarations block per matching rule (the least that
// any cascade over those rules must touch). The ratio to the first is printed at the end, and the
// heap allocations per item are counted, a figure that does not depend on the machine's load.
#include "collections/AnatomiesInfo.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/geometry/Graph.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"
#include "host/image/SharedImageSet.h"

#include "support/AllocationCounter.h"
#include "support/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cstdint>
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

constexpr int structureCount = 100;

struct Item
{
	ContentType type;
	const char* key;
};

// The ten items of every structure.
constexpr Item items[] = {
	{ContentType::Meshes, "surface"},
	{ContentType::Meshes, "vessels"},
	{ContentType::Meshes, "hidden"},
	{ContentType::Keypoints, "tip"},
	{ContentType::Keypoints, "base"},
	{ContentType::Planes, "mid"},
	{ContentType::Splines, "centerline"},
	{ContentType::PointClouds, "cloud"},
	{ContentType::Graphs, "tree"},
	{ContentType::Images, "ct"},
};
constexpr int itemCount = structureCount * static_cast<int>(std::size(items));

std::unique_ptr<Mesh> triangle()
{
	auto mesh = std::make_unique<Mesh>();
	mesh->addVertex(Eigen::Vector3d(0, 0, 0));
	mesh->addVertex(Eigen::Vector3d(1, 0, 0));
	mesh->addVertex(Eigen::Vector3d(0, 1, 0));
	mesh->addFace({0, 1, 2});
	return mesh;
}

// 100 structures, named after the standard anatomies and then numbered, each holding the ten
// items; one mesh of every structure is hidden, and in every tenth structure the surface carries
// a colour and an outline width of its own.
struct BenchCollection
{
	BenchCollection()
	{
		std::vector<std::string> names;
		for (const auto& [identifier, entry] : AnatomiesInfo::instance().anatomies())
			names.push_back(identifier);
		for (int i = 0; names.size() < structureCount; ++i)
			names.push_back("Talvenor.Structure" + std::to_string(i));
		for (int i = 0; i < structureCount; ++i)
		{
			auto structure = std::make_unique<GenericAnatomicalStructure>();
			structure->meshes()["surface"] = triangle();
			structure->meshes()["vessels"] = triangle();
			structure->meshes()["hidden"] = triangle();
			structure->meshes()["hidden"].modify([](Properties& a) { a.setParam("hidden", "true"); });
			if (i % 10 == 0)
				structure->meshes()["surface"].modify([](Properties& a) {
					a.setParam("color", "0 1 0 1");
					a.setParam("outlineWidth", 3.0);
				});
			structure->keypoints()["tip"] = Eigen::Vector3d(0, 0, 1);
			structure->keypoints()["base"] = Eigen::Vector3d(0, 0, 0);
			structure->planes()["mid"] = Eigen::Vector4d(0, 0, 1, 0);
			structure->splines()["centerline"] = std::make_unique<Spline>(Spline::Points{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 1)});
			structure->pointClouds()["cloud"] = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{Eigen::Vector3d(0, 0, 0)});
			structure->graphs()["tree"] = std::make_unique<Graph>();
			structure->images()["ct"] = std::make_unique<SharedImageSet>();
			structures.push_back(structure.get());
			collection.addAnatomicalStructure(names[static_cast<std::size_t>(i)], std::move(structure));
		}
	}

	const ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	GenericASC collection;
	std::vector<const AnatomicalStructure*> structures;
	const std::set<std::string> pseudoClasses{"!focus", "!selected", "!any-selected", "!is2d", "!projective"};
};

BenchCollection& bench()
{
	static BenchCollection shared;
	return shared;
}

const Properties& itemAttributes(const AnatomicalStructure& structure, const Item& item)
{
	switch (item.type)
	{
	case ContentType::Meshes:
		return structure.meshes()[item.key].attributes();
	case ContentType::Keypoints:
		return structure.keypoints()[item.key].attributes();
	case ContentType::Planes:
		return structure.planes()[item.key].attributes();
	case ContentType::Splines:
		return structure.splines()[item.key].attributes();
	case ContentType::PointClouds:
		return structure.pointClouds()[item.key].attributes();
	case ContentType::Graphs:
		return structure.graphs()[item.key].attributes();
	default:
		return structure.images()[item.key].attributes();
	}
}

void restyle(BenchCollection& b)
{
	const ASCDisplayOptions& options = b.options();
	for (const AnatomicalStructure* structure : b.structures)
		for (const Item& item : items)
		{
			Properties style = options.combinedStyles(*structure, item.type, item.key, b.pseudoClasses);
			benchmark::DoNotOptimize(style);
		}
}

// The restyle after a change that leaves the rule list as it was (an edited declaration, a display
// parameter), or a repeated restyle.
void countAllocations(benchmark::State& state, std::uint64_t before)
{
	const double allocations = static_cast<double>(BenchSupport::allocationCount() - before);
	state.counters["allocations_per_item"] = allocations / static_cast<double>(state.iterations() * itemCount);
}

void restyleCollection(benchmark::State& state)
{
	BenchCollection& b = bench();
	const std::uint64_t before = BenchSupport::allocationCount();
	for (auto _ : state)
		restyle(b);
	countAllocations(state, before);
	state.SetItemsProcessed(state.iterations() * itemCount);
}

// The restyle after the rule list changed (here a sheet switched off or on, outside the timing), when
// nothing matched before may be reused.
void restyleCollectionAfterRuleChange(benchmark::State& state)
{
	BenchCollection& b = bench();
	ASCDisplayOptions& options = b.collection.components().getOrCreate<ASCDisplayOptions>();
	auto& switched = options.styleSheets[1].enabled;
	std::uint64_t allocations = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		switched = !switched.value();
		const std::uint64_t before = BenchSupport::allocationCount();
		state.ResumeTiming();
		restyle(b);
		allocations += BenchSupport::allocationCount() - before;
	}
	switched = true;
	countAllocations(state, BenchSupport::allocationCount() - allocations);
	state.SetItemsProcessed(state.iterations() * itemCount);
}

void referenceMatchRules(benchmark::State& state)
{
	BenchCollection& b = bench();
	const ASCDisplayOptions& options = b.options();
	for (auto _ : state)
		for (const AnatomicalStructure* structure : b.structures)
		{
			const std::string identifier = structure->identifier();
			for (const Item& item : items)
			{
				const Properties& attributes = itemAttributes(*structure, item);
				const std::string key = item.key;
				int matching = 0;
				for (const auto& sheet : options.styleSheets)
					for (const auto& rule : sheet.styleRules)
						matching += rule.selector.match(identifier, structure->attributes(), item.type, key, attributes, b.pseudoClasses);
				benchmark::DoNotOptimize(matching);
			}
		}
	state.SetItemsProcessed(state.iterations() * itemCount);
}

void referenceCopyMatchingDeclarations(benchmark::State& state)
{
	BenchCollection& b = bench();
	const ASCDisplayOptions& options = b.options();
	std::vector<std::vector<const ASCDisplayOptions::StyleRule*>> matching;
	for (const AnatomicalStructure* structure : b.structures)
		for (const Item& item : items)
			matching.push_back(ASCDisplayOptions::StyleRule::filter(options.allStyles(), structure->identifier(), structure->attributes(), item.type,
				item.key, itemAttributes(*structure, item), b.pseudoClasses));
	for (auto _ : state)
		for (const auto& rules : matching)
			for (const auto* rule : rules)
			{
				Properties copy = rule->declarations;
				benchmark::DoNotOptimize(copy);
			}
	state.SetItemsProcessed(state.iterations() * itemCount);
}

}

BENCHMARK(referenceMatchRules)->Unit(benchmark::kMillisecond);
BENCHMARK(referenceCopyMatchingDeclarations)->Unit(benchmark::kMillisecond);
BENCHMARK(restyleCollection)->Unit(benchmark::kMillisecond);
BENCHMARK(restyleCollectionAfterRuleChange)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto reference = reporter.times.find("referenceMatchRules");
	for (const char* name : {"restyleCollection", "restyleCollectionAfterRuleChange"})
	{
		const auto restyle = reporter.times.find(name);
		if (restyle != reporter.times.end() && reference != reporter.times.end() && reference->second > 0)
			std::printf("%s of %d items / rule matching alone: %.2f\n", name, itemCount, restyle->second / reference->second);
	}
	return 0;
}
