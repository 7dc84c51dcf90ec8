// Runs a command line through the shell and keeps what it prints, standard error included, for
// tests of the programs and scripts a user runs.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace TestSupport {

struct CommandResult
{
	// -1 when the command could not be started or died by a signal.
	int exitCode = -1;
	std::string output;
};

inline CommandResult runCommand(const std::string& commandLine)
{
	CommandResult result;
	FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
	if (!pipe)
		return result;
	std::array<char, 4096> buffer{};
	while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
		result.output.append(buffer.data(), n);
	const int status = pclose(pipe);
	result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return result;
}

}
