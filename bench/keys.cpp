// Reading configuration blocks of many keys: the JSON form (a collection's metadata with that
// many extra members) against parsing the same text with nlohmann::json alone, and the binary
// form of a data file (a block of that many parameters) against reading the same names and texts
// into plain strings, each at 100,000, 1,000,000 and 2,000,000 keys in the same run. Reading must
// stay linear in the number of keys: the time per key at 2,000,000 stays within 1.5 times that at
// 1,000,000 (a reader that looks each key up among those read before doubles it), and each
// reader within a small multiple of its reference at 100,000 and 1,000,000 keys: ten
// times nlohmann::json's parse, twenty times reading the bare strings, which makes no
// parameters, checks no names and builds no index (the quadratic readers took two hundred and a
// thousand times as long at 100,000 keys).
#include "support/Goals.h"
#include "support/RatioReporter.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/io/DataFileOutput.h"
#include "host/io/PropertiesBinary.h"
#include "host/io/StreamReader.h"
#include "host/io/StreamWriter.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace Talvenor;

constexpr int kCounts[] = {100000, 1000000, 2000000};

// A root metadata object with `count` extra members (integers and texts by turns) and an
// attributes object of as many texts.
const std::string& jsonText(int count)
{
	static std::map<int, std::string> texts;
	std::string& text = texts[count];
	if (!text.empty())
		return text;
	text = "{\"version\": \"1.0\", \"serializationID\": \"talvenor.GenericASC\"";
	for (int i = 0; i < count; ++i)
		text += i % 2 ? fmt::format(", \"extra{}\": {}", i, i) : fmt::format(", \"extra{}\": \"text {}\"", i, i);
	text += ", \"Attributes\": {";
	for (int i = 0; i < count; ++i)
		text += fmt::format("{}\"attribute{}\": \"v{}\"", i ? ", " : "", i, i);
	text += "}}";
	return text;
}

// The binary form of a block of `count` parameters, as a data file holds a collection's
// attributes.
const std::string& binaryBlock(int count)
{
	static std::map<int, std::string> blocks;
	std::string& bytes = blocks[count];
	if (!bytes.empty())
		return bytes;
	Properties block("Attributes");
	std::vector<PropertiesDetail::Param> params(static_cast<std::size_t>(count));
	for (int i = 0; i < count; ++i)
	{
		params[static_cast<std::size_t>(i)].name = fmt::format("attribute{}", i);
		params[static_cast<std::size_t>(i)].value = PropertiesDetail::makeValue(fmt::format("value {}", i));
	}
	block.appendDistinctParams(std::move(params));
	std::vector<char> buffer;
	{
		DataFileOutput output(buffer);
		std::ostream stream(&output);
		StreamWriter writer(stream);
		PropertiesBinary::write(writer, block);
		output.finish();
	}
	bytes.assign(buffer.begin(), buffer.end());
	return bytes;
}

void readJson(benchmark::State& state, int count)
{
	const std::string& text = jsonText(count);
	for (auto _ : state)
	{
		auto block = PropertiesIO::loadFromString(text);
		if (!block || block->params().size() != static_cast<std::size_t>(count + 2))
			state.SkipWithError("the block read is not complete");
		benchmark::DoNotOptimize(block);
	}
	state.counters["keys"] = 2.0 * count;
}

void referenceNlohmannParse(benchmark::State& state, int count)
{
	const std::string& text = jsonText(count);
	for (auto _ : state)
	{
		nlohmann::json json = nlohmann::json::parse(text);
		benchmark::DoNotOptimize(json);
	}
}

void readBinary(benchmark::State& state, int count)
{
	const std::string& bytes = binaryBlock(count);
	for (auto _ : state)
	{
		std::istringstream stream(bytes);
		StreamReader reader(stream);
		auto block = PropertiesBinary::read(reader);
		if (!block || block->params().size() != static_cast<std::size_t>(count))
			state.SkipWithError("the block read is not complete");
		benchmark::DoNotOptimize(block);
	}
	state.counters["keys"] = count;
}

// The same bytes read as the block's layout lays them out, into plain strings, without a block.
void referencePlainStrings(benchmark::State& state, int count)
{
	const std::string& bytes = binaryBlock(count);
	for (auto _ : state)
	{
		std::istringstream stream(bytes);
		StreamReader reader(stream);
		std::string name;
		std::uint32_t attributes = 0, params = 0;
		reader.readString(name);
		reader.read(attributes);
		reader.read(params);
		std::vector<std::pair<std::string, std::string>> read;
		for (std::uint32_t i = 0; i < params; ++i)
		{
			std::pair<std::string, std::string> entry;
			std::uint8_t kind = 0;
			bool hasDefault = false;
			std::int32_t type = 0;
			std::uint32_t hints = 0;
			reader.readString(entry.first);
			reader.read(kind);
			reader.readString(entry.second);
			reader.readBool(hasDefault);
			reader.read(type);
			reader.read(hints);
			read.push_back(std::move(entry));
		}
		if (read.size() != static_cast<std::size_t>(count))
			state.SkipWithError("the reference did not read every key");
		benchmark::DoNotOptimize(read);
	}
}

}

int main(int argc, char** argv)
{
	Log::setStderrLevel(4);
	for (int count : kCounts)
	{
		const std::string label = count >= 1000000 ? std::to_string(count / 1000000) + "M" : std::to_string(count / 1000) + "k";
		const auto add = [&](const char* what, void (*function)(benchmark::State&, int)) {
			benchmark::RegisterBenchmark(fmt::format("{}/{}", what, label).c_str(), [function, count](benchmark::State& state) { function(state, count); })
				->Unit(benchmark::kMillisecond)
				->UseRealTime()
				->Repetitions(3)
				->ReportAggregatesOnly(true);
		};
		add("referenceNlohmannParse", referenceNlohmannParse);
		add("readJson", readJson);
		add("referencePlainStrings", referencePlainStrings);
		add("readBinary", readBinary);
	}
	BenchSupport::RatioReporter reporter;
	if (!BenchSupport::runBenchmarks(argc, argv, reporter))
		return 1;
	const auto time = [&reporter](const std::string& name) { return reporter.time(name); };
	for (const auto& [main, reference, goal] : {std::tuple{"readJson", "referenceNlohmannParse", 10.0}, std::tuple{"readBinary", "referencePlainStrings", 20.0}})
	{
		for (const char* label : {"100k", "1M"})
		{
			const double ratio = time(fmt::format("{}/{}", main, label)) / time(fmt::format("{}/{}", reference, label));
			fmt::print("{}/{}: {:.1f} ms, {:.2f}x the time of {} (goal <= {:.1f}x)\n", main, label, time(fmt::format("{}/{}", main, label)), ratio, reference, goal);
			BenchSupport::reportGoal(fmt::format("{}/{}", main, label), reference, ratio, BenchSupport::AtLeast::No, goal);
		}
		// Twice the keys where both counts are past the caches: a linear reader keeps its time per
		// key, a quadratic one doubles it. (From 100,000 to 1,000,000 keys the time per key of
		// every reader, the references too, grows two- to fivefold on a shared machine as the
		// keys leave the caches.)
		const double growth = time(fmt::format("{}/2M", main)) / time(fmt::format("{}/1M", main)) / 2.0;
		const double referenceGrowth = time(fmt::format("{}/2M", reference)) / time(fmt::format("{}/1M", reference)) / 2.0;
		fmt::print("{}: time per key at 2M / at 1M: {:.2f} (goal <= 1.5; {}: {:.2f}); at 1M / at 100k: {:.2f}\n", main, growth, reference, referenceGrowth,
			time(fmt::format("{}/1M", main)) / time(fmt::format("{}/100k", main)) / 10.0);
		BenchSupport::reportGoal(fmt::format("{} time per key, 2M against 1M", main), main, growth, BenchSupport::AtLeast::No, 1.5);
	}
	return 0;
}
