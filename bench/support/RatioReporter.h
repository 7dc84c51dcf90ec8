// Console output of Google Benchmark that also keeps each benchmark's time per iteration, so a
// program can print its ratios against the reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace BenchSupport {

class RatioReporter : public benchmark::ConsoleReporter
{
public:
	RatioReporter()
		: ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular)
	{
	}

	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		// The median of repetitions where there is one, since the machines may be shared; a
		// single run otherwise.
		for (const Run& run : runs)
		{
			if (run.error_occurred)
				continue;
			const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
			const std::string& function = run.run_name.function_name;
			const std::string& arguments = run.run_name.args;
			const std::string name = arguments.empty() ? function : function + "/" + arguments;
			if (median || (single && !m_hasMedian[name]))
			{
				times[name] = run.GetAdjustedRealTime();
				timesByArguments[function][arguments] = run.GetAdjustedRealTime();
				m_hasMedian[name] = m_hasMedian[name] || median;
			}
		}
	}

	// Time per iteration in the benchmark's unit, NaN for one that did not run.
	double time(const std::string& name) const
	{
		const auto it = times.find(name);
		return it == times.end() ? NAN : it->second;
	}

	// By name, "function/arguments" for a benchmark run with arguments.
	std::map<std::string, double> times;
	// By function, then by arguments.
	std::map<std::string, std::map<std::string, double>> timesByArguments;

private:
	std::map<std::string, bool> m_hasMedian;
};

// Runs the benchmarks named on the command line through the reporter; false for arguments it does
// not know (they are reported).
inline bool runBenchmarks(int& argc, char** argv, RatioReporter& reporter)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return false;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return true;
}

}
