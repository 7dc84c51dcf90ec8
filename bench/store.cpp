// Filling a keypoint store and moving a structure with its content, against the reference of
// filling a plain std::map with the same keys in the same run.
#include "model/AnatomicalStructure.h"
#include "model/KeyValueStore.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Talvenor;

// The least a concrete structure needs, so that the benchmark can hold keypoints and move them.
class BenchStructure : public AnatomicalStructure
{
public:
	BenchStructure()
		: AnatomicalStructure(false)
	{
	}
	std::string identifier() const override { return "Bench"; }
	std::string serializationID() const override { return "bench.BenchStructure"; }
	std::unique_ptr<AnatomicalStructure> construct() const override { return std::make_unique<BenchStructure>(); }
};

// Keys come out of sorted order, so the fills do not just append at the end. For n = 10000 the
// numbers run 0, 7919, 5838 and so on, and none repeats because 7919 and n share no factor; an n
// divisible by 7919 would give duplicates.
std::vector<std::string> makeKeys(std::int64_t n)
{
	std::vector<std::string> keys;
	keys.reserve(static_cast<std::size_t>(n));
	for (std::int64_t i = 0; i < n; ++i)
		keys.push_back(fmt::format("Talvenor.Keypoint.{:06}", (i * 7919) % n));
	return keys;
}

Eigen::Vector3d point(std::size_t i)
{
	return {double(i), 0.5 * double(i), -double(i)};
}

void referenceFillMap(benchmark::State& state)
{
	const std::vector<std::string> keys = makeKeys(state.range(0));
	for (auto _ : state)
	{
		// Built anew in each iteration, so every key is an insertion; destroying the map is timed
		// as well.
		std::map<std::string, Eigen::Vector3d> map;
		for (std::size_t i = 0; i < keys.size(); ++i)
			map[keys[i]] = point(i);
		benchmark::DoNotOptimize(map);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void fillKeypointStore(benchmark::State& state)
{
	const std::vector<std::string> keys = makeKeys(state.range(0));
	// The store is given this matrix by address, so it is declared outside the loop and outlives
	// every store.
	const Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
	for (auto _ : state)
	{
		KeyValueStore<Eigen::Vector3d> store(&frame);
		for (std::size_t i = 0; i < keys.size(); ++i)
			store[keys[i]] = point(i);
		benchmark::DoNotOptimize(store.size());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One frame change with the content carried along: every keypoint recomputed and announced.
void moveStructureWithContent(benchmark::State& state)
{
	const std::vector<std::string> keys = makeKeys(state.range(0));
	// Filled once, before the timing starts, so the loop measures the frame changes alone.
	BenchStructure structure;
	for (std::size_t i = 0; i < keys.size(); ++i)
		structure.keypoints()[keys[i]] = point(i);
	Eigen::Matrix4d frames[2] = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
	// The second frame turns by 0.3 radians about z and then shifts by (1, 2, 3), so it takes the
	// origin to (1, 2, 3).
	frames[1].topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	frames[1].topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
	int k = 0;
	for (auto _ : state)
	{
		structure.setMatrixToWorld(frames[k], true);
		// Switches between 0 and 1, so each call after the first passes a frame that differs from
		// the one before.
		k = 1 - k;
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

}

// All three run with the same 10000 keys, so their times can be set side by side.
BENCHMARK(referenceFillMap)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(fillKeypointStore)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(moveStructureWithContent)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
