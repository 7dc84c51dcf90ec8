// Saving and loading a collection of 24 structures, each with a mesh of 100,000 vertices, through
// the host data file on disk, against writing and reading the same number of bytes with plain
// file streams in the same run. The data file's own cost (encoding, checksums, the nested copy of
// the collection file) shows as the ratio of the two.
#include "tests/support/PersistenceRegistration.h"

#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCSetTalvenorFilePlugin.h"
#include "persistence/GenericASCTalvenorFilePlugin.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/geometry/Mesh.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFile.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

constexpr int kStructures = 24;
constexpr int kGridSide = 317;  // 317 x 317 = 100,489 vertices

// A wavy grid surface of kGridSide^2 vertices and two triangles per grid cell.
std::unique_ptr<Mesh> gridMesh(double phase)
{
	auto mesh = std::make_unique<Mesh>();
	mesh->beginUpdate();
	for (int y = 0; y < kGridSide; ++y)
		for (int x = 0; x < kGridSide; ++x)
			mesh->addVertex({0.1 * x, 0.1 * y, std::sin(0.05 * x + phase) * std::cos(0.05 * y)});
	for (int y = 0; y + 1 < kGridSide; ++y)
		for (int x = 0; x + 1 < kGridSide; ++x)
		{
			const int v = y * kGridSide + x;
			mesh->addFace({v, v + 1, v + kGridSide});
			mesh->addFace({v + 1, v + kGridSide + 1, v + kGridSide});
		}
	mesh->endUpdate();
	return mesh;
}

std::unique_ptr<GenericASC> makeCollection()
{
	auto collection = std::make_unique<GenericASC>(false);
	for (int i = 0; i < kStructures; ++i)
	{
		auto structure = std::make_unique<GenericAnatomicalStructure>();
		structure->keypoints()["Talvenor.Spine.Vertebra.Body.Center"] = Eigen::Vector3d(i, 0, 0);
		structure->meshes()["Talvenor.Spine.Vertebra"] = gridMesh(0.1 * i);
		collection->addAnatomicalStructure("L" + std::to_string(i), std::move(structure));
	}
	return collection;
}

// The collection, built once for all benchmarks, and the size of its data file.
struct Fixture
{
	Fixture()
	{
		TestSupport::registerPersistence();
		Log::setStderrLevel(5);
		collection = makeCollection();
		folder = std::filesystem::temp_directory_path() / "talvenor-bench-persistence";
		std::filesystem::create_directories(folder);
		dataFile = (folder / "collection.tvf").string();
		plainFile = (folder / "plain.bin").string();
		TalvenorFile::saveToFile(dataFile, nullptr, DataList{collection.get()});
		bytes = std::filesystem::file_size(dataFile);
	}
	~Fixture() { std::filesystem::remove_all(folder); }

	std::unique_ptr<GenericASC> collection;
	std::filesystem::path folder;
	std::string dataFile;
	std::string plainFile;
	std::uintmax_t bytes = 0;
};

Fixture& fixture()
{
	static Fixture f;
	return f;
}

void referenceWritePlainFile(benchmark::State& state)
{
	Fixture& f = fixture();
	const std::vector<char> payload(static_cast<std::size_t>(f.bytes), 'x');
	for (auto _ : state)
	{
		std::ofstream out(f.plainFile, std::ios::binary | std::ios::trunc);
		out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
		out.close();
		benchmark::DoNotOptimize(out.good());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void saveCollection(benchmark::State& state)
{
	Fixture& f = fixture();
	for (auto _ : state)
	{
		const bool saved = TalvenorFile::saveToFile(f.dataFile, nullptr, DataList{f.collection.get()});
		if (!saved)
			state.SkipWithError("saving failed");
		benchmark::DoNotOptimize(saved);
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void referenceReadPlainFile(benchmark::State& state)
{
	Fixture& f = fixture();
	{
		const std::vector<char> payload(static_cast<std::size_t>(f.bytes), 'x');
		std::ofstream out(f.plainFile, std::ios::binary | std::ios::trunc);
		out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
	}
	for (auto _ : state)
	{
		std::ifstream in(f.plainFile, std::ios::binary);
		std::vector<char> read(static_cast<std::size_t>(f.bytes));
		in.read(read.data(), static_cast<std::streamsize>(read.size()));
		benchmark::DoNotOptimize(read.data());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

void loadCollection(benchmark::State& state)
{
	Fixture& f = fixture();
	TalvenorFile::saveToFile(f.dataFile, nullptr, DataList{f.collection.get()});
	for (auto _ : state)
	{
		auto contents = TalvenorFile::loadFromFile(f.dataFile);
		if (!contents || contents->data.size() != 1)
			state.SkipWithError("loading failed");
		benchmark::DoNotOptimize(contents);
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}

}

BENCHMARK(referenceWritePlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveCollection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(referenceReadPlainFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(loadCollection)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
