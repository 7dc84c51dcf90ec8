// Runs the host application against the build's plug-in folder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct RunResult
{
	int exitCode = -1;
	std::string output;
};

RunResult runTalvenor(const std::string& arguments)
{
	RunResult run;
	std::string command = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + arguments + " 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	if (!pipe)
		return run;
	std::array<char, 4096> buffer{};
	while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
		run.output.append(buffer.data(), n);
	int status = pclose(pipe);
	run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

}

TEST(HostApplication, ListShowsTheAnatomyPlugin)
{
	RunResult run = runTalvenor("list --plugins " + std::string(TALVENOR_PLUGIN_DIR));
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("plugin Talvenor.Anatomy"), std::string::npos) << run.output;
}

TEST(HostApplication, ClearErrorsAndExitCodes)
{
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	const Case cases[] = {
		{"list --plugins /nonexistent/folder", 1, "plug-in folder '/nonexistent/folder' does not exist"},
		{"list --plugins " + std::string(TALVENOR_TEST_FIXTURES), 1, "no plug-in could be loaded"},
		{"frobnicate", 2, "unknown command 'frobnicate'"},
		{"", 2, "usage: talvenor"},
		{"list --plugins", 2, "--plugins needs a folder"},
	};
	for (const auto& c : cases)
	{
		RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}
}
