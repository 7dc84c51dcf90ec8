// One line per goal, in a form scripts/bench.sh gathers from every benchmark program into one
// table: "GOAL | benchmark | peer | value | goal | met". A value that could not be measured (the
// peer missing, a benchmark skipped) is "n/a" and never meets its goal.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace BenchSupport {

enum class AtLeast : bool { No = false, Yes = true };

// `value` against `goal`: at least the goal when `atLeast`, at most otherwise. `unit` follows both
// numbers ("x" for ratios, " ms" for times). Returns whether the goal is met.
inline bool reportGoal(const std::string& benchmark, const std::string& peer, double value, AtLeast atLeast, double goal,
					   const std::string& unit = "x")
{
	const bool measured = std::isfinite(value);
	const bool met = measured && (atLeast == AtLeast::Yes ? value >= goal : value <= goal);
	char valueText[64] = "n/a";
	if (measured)
		std::snprintf(valueText, sizeof valueText, "%.3g%s", value, unit.c_str());
	std::printf("GOAL | %s | %s | %s | %s %g%s | %s\n", benchmark.c_str(), peer.c_str(), valueText, atLeast == AtLeast::Yes ? ">=" : "<=", goal,
				unit.c_str(), met ? "met" : "NOT met");
	std::fflush(stdout);
	return met;
}

// The same for a goal written as the programs print it beside a ratio, "(goal >= 0.8)" or
// "(goal <= 1.5)"; any other text ("(reported)", "") states no goal and prints nothing.
inline void reportGoal(const std::string& benchmark, const std::string& peer, double value, const char* goalText)
{
	char relation[3] = {};
	double goal = 0.0;
	if (std::sscanf(goalText, "(goal %2[<>=] %lf)", relation, &goal) == 2)
		reportGoal(benchmark, peer, value, relation[0] == '>' ? AtLeast::Yes : AtLeast::No, goal);
}

}
