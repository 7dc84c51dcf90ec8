// Runs cases of the registration explorer and prints one row per case:
//   talvenor-explore SEED FROM TO   the cases FROM to TO - 1 of that seed
//   talvenor-explore SEED:INDEX...  the cases named (or hand-made cases by name), each row followed
//                                   by every warning the case logged
// Each row: case, shape, motion, path, the worst structure's figures and why the case is wrong,
// verdict, first warning, time. Exit 1 when a case went wrong, warned needlessly or refused a case
// whose inputs determine the answer.
#include "tests/support/RegistrationExplorer.h"

#include "host/core/Log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string knownNames()
{
	std::string text;
	for (const std::string& name : Explore::knownCaseNames())
		text += (text.empty() ? "" : ", ") + name;
	return text;
}

}

int main(int argc, char** argv)
{
	// The rows say what was logged; nothing else goes to the terminal.
	Talvenor::Log::setStderrLevel(5);
	std::vector<Explore::Case> cases;
	std::uint64_t seed = 0, index = 0;
	const auto number = [](const char* text) { return *text && std::string(text).find_first_not_of("0123456789") == std::string::npos; };
	if (argc == 4 && number(argv[1]) && number(argv[2]) && number(argv[3]))
	{
		const std::uint64_t s = std::strtoull(argv[1], nullptr, 10);
		const std::uint64_t from = std::strtoull(argv[2], nullptr, 10), to = std::strtoull(argv[3], nullptr, 10);
		for (std::uint64_t i = from; i < to; ++i)
			cases.push_back(Explore::makeCase(s, i));
	}
	else
		for (int a = 1; a < argc; ++a)
		{
			Explore::Case known;
			if (Explore::parseCaseId(argv[a], seed, index))
				cases.push_back(Explore::makeCase(seed, index));
			else if (Explore::knownCase(argv[a], known))
				cases.push_back(known);
			else
			{
				std::fprintf(stderr, "talvenor-explore: '%s' is not a case (SEED:INDEX, or a known case: %s)\n", argv[a], knownNames().c_str());
				return 2;
			}
		}
	// Cases named one by one are looked at closely: their every warning is shown.
	const bool named = !(argc == 4 && number(argv[1]) && number(argv[2]) && number(argv[3]));
	if (cases.empty())
	{
		std::fprintf(stderr, "usage: talvenor-explore SEED FROM TO | SEED:INDEX... | NAME...\nknown cases: %s\n", knownNames().c_str());
		return 2;
	}
	int faults = 0;
	for (const Explore::Case& c : cases)
	{
		const Explore::Outcome outcome = Explore::run(c);
		std::printf("%s\n", outcome.row().c_str());
		if (named)
			for (const std::string& warning : outcome.warnings)
				std::printf("    %s\n", warning.c_str());
		std::fflush(stdout);
		faults += Explore::isFault(outcome.verdict());
	}
	return faults == 0 ? 0 : 1;
}
