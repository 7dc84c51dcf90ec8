// Runs the host application against the build's plug-in folder and a test plug-in.
#include "host/core/Filesystem.h"
#include "host/geometry/PointCloud.h"
#include "host/io/TalvenorFile.h"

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
		{"list --plugins", 2, "--plugins needs a value"},
	};
	for (const auto& c : cases)
	{
		RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}
}

namespace {

std::string runPlugins()
{
	return " --plugins " + std::string(TALVENOR_BINARY_DIR) + "/test-run-plugins";
}

// The points of the only object of a data file, or nothing.
std::optional<std::vector<Eigen::Vector3d>> pointsIn(const std::string& path)
{
	auto contents = Talvenor::TalvenorFile::loadFromFile(path);
	if (!contents || contents->data.size() != 1)
		return std::nullopt;
	auto* cloud = dynamic_cast<Talvenor::PointCloud*>(contents->data[0]);
	if (!cloud)
		return std::nullopt;
	return cloud->points();
}

}

TEST(HostApplication, RunByIdOrMenuPathWithParametersInputsAndOutputs)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "made.tvf").string();
	const std::string scaled = (folder.path() / "scaled.tvf").string();

	RunResult run = runTalvenor("run Test.MakePoints --param count=4 --output " + made + runPlugins());
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("Test.MakePoints: status 0"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Making points"), std::string::npos) << "progress is shown\n" << run.output;
	auto points = pointsIn(made);
	ASSERT_TRUE(points);
	ASSERT_EQ(points->size(), 4u);

	run = runTalvenor("run \"Testing;Scale Points\" --input " + made + " --param factor=0.5 --output " + scaled + runPlugins());
	ASSERT_EQ(run.exitCode, 0) << run.output;
	points = pointsIn(scaled);
	ASSERT_TRUE(points);
	ASSERT_EQ(points->size(), 4u);
	EXPECT_DOUBLE_EQ((*points)[3].x(), 1.5);
}

TEST(HostApplication, RunRefusesWithClearMessages)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "made.tvf").string();
	ASSERT_EQ(runTalvenor("run Test.MakePoints --output " + made + runPlugins()).exitCode, 0);

	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	const Case cases[] = {
		{"run Test.Nothing", 1, "unknown algorithm 'Test.Nothing'"},
		{"run", 2, "run needs an algorithm"},
		{"run Test.ScalePoints", 1, "the inputs do not fit 'Testing;Scale Points'"},
		{"run Test.MakePoints --input " + made, 1, "the inputs do not fit 'Testing;Make Points'"},
		{"run Test.ScalePoints --input " + folder.path().string() + "/missing.tvf", 1, "cannot load"},
		{"run Test.MakePoints --param count=-1", 1, "failed with status 1"},
		{"run Test.MakePoints --param colour=red", 1, "has no parameter 'colour'"},
		{"run Test.MakePoints --param count", 2, "--param takes NAME=VALUE"},
	};
	for (const auto& c : cases)
	{
		RunResult run = runTalvenor(c.arguments + runPlugins());
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}
}
