// The combined style of one stored item of a collection of 100 structures with the five built-in
// sheets, against two references measured in the same run: matching the same rules with a plain
// loop (no combining), and copying one declarations block per matching rule (the least that any
// cascade over those rules must touch).
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "plugin/AnatomiesInfo.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;
using AnatomyPlugin::ContentType;

constexpr int structureCount = 100;

// 100 structures, named after the standard anatomies and then numbered, each with one mesh; every
// tenth mesh carries attributes of its own.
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
			auto mesh = std::make_unique<Mesh>();
			mesh->addVertex(Eigen::Vector3d(0, 0, 0));
			mesh->addVertex(Eigen::Vector3d(1, 0, 0));
			mesh->addVertex(Eigen::Vector3d(0, 1, 0));
			mesh->addFace({0, 1, 2});
			structure->meshes()["surface"] = std::move(mesh);
			if (i % 10 == 0)
				structure->meshes()["surface"].modify([](Properties& a) {
					a.setParam("color", "0 1 0 1");
					a.setParam("outlineWidth", 3.0);
				});
			identifiers.push_back(names[static_cast<std::size_t>(i)]);
			collection.addAnatomicalStructure(identifiers.back(), std::move(structure));
		}
	}

	const ASCDisplayOptions& options() { return collection.components().getOrCreate<ASCDisplayOptions>(); }

	GenericASC collection;
	std::vector<std::string> identifiers;
	const std::set<std::string> pseudoClasses{"!focus", "!selected", "!any-selected", "!is2d", "!projective"};
};

BenchCollection& bench()
{
	static BenchCollection shared;
	return shared;
}

void combinedStyleOfOneItem(benchmark::State& state)
{
	BenchCollection& b = bench();
	const ASCDisplayOptions& options = b.options();
	std::size_t i = 0;
	for (auto _ : state)
	{
		const std::string& identifier = b.identifiers[i++ % b.identifiers.size()];
		Properties style = options.combinedStyles(b.collection, identifier, ContentType::Meshes, "surface", b.pseudoClasses);
		benchmark::DoNotOptimize(style);
	}
	state.SetItemsProcessed(state.iterations());
}

void referenceMatchRules(benchmark::State& state)
{
	BenchCollection& b = bench();
	const ASCDisplayOptions& options = b.options();
	std::size_t i = 0;
	for (auto _ : state)
	{
		const std::string& identifier = b.identifiers[i++ % b.identifiers.size()];
		const AnatomicalStructure* structure = b.collection.anatomicalStructureByIdentifier(identifier);
		const Properties& item = structure->meshes()["surface"].attributes();
		int matching = 0;
		for (const auto& sheet : options.styleSheets)
			for (const auto& rule : sheet.styleRules)
				matching += rule.selector.match(identifier, structure->attributes(), ContentType::Meshes, "surface", item, b.pseudoClasses);
		benchmark::DoNotOptimize(matching);
	}
	state.SetItemsProcessed(state.iterations());
}

void referenceCopyMatchingDeclarations(benchmark::State& state)
{
	BenchCollection& b = bench();
	const ASCDisplayOptions& options = b.options();
	const AnatomicalStructure* structure = b.collection.anatomicalStructureByIdentifier(b.identifiers[0]);
	const Properties& item = structure->meshes()["surface"].attributes();
	const auto matching = ASCDisplayOptions::StyleRule::filter(
		options.allStyles(), b.identifiers[0], structure->attributes(), ContentType::Meshes, "surface", item, b.pseudoClasses);
	for (auto _ : state)
	{
		for (const auto* rule : matching)
		{
			Properties copy = rule->declarations;
			benchmark::DoNotOptimize(copy);
		}
	}
	state.SetItemsProcessed(state.iterations());
}

}

BENCHMARK(referenceMatchRules);
BENCHMARK(referenceCopyMatchingDeclarations);
BENCHMARK(combinedStyleOfOneItem);

BENCHMARK_MAIN();
