// Runs the host application against the build's plug-in folder and a test plug-in.
#include "tests/support/PersistenceRegistration.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/Filesystem.h"
#include "host/geometry/Mesh.h"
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

namespace {

// A collection of one structure holding one tetrahedron, saved as a host data file.
void saveCollection(const std::string& path)
{
	TestSupport::registerPersistence();
	Talvenor::GenericASC collection;
	auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>("Talvenor.Liver");
	auto mesh = std::make_unique<Talvenor::Mesh>();
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0), Eigen::Vector3d(0, 0, 10)})
		mesh->addVertex(p);
	for (const Eigen::Vector3i& f : {Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 3)})
		mesh->addFace(f);
	structure->meshes().set("Talvenor.Liver", std::move(mesh));
	collection.addAnatomicalStructure(std::move(structure));
	Talvenor::DataList list;
	list.add(&collection);
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(path, nullptr, list));
}

}

TEST(HostApplication, RunTheCollectionFileAlgorithmBetweenZipAndDataFile)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string original = (folder.path() / "liver.tvf").string();
	const std::string archive = (folder.path() / "liver.zip").string();
	const std::string back = (folder.path() / "back.tvf").string();
	saveCollection(original);
	const std::string plugins = " --plugins " + std::string(TALVENOR_PLUGIN_DIR);

	RunResult run = runTalvenor("run \"IO;Anatomy;ASC File\" --input " + original + " --output " + archive + plugins);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	ASSERT_TRUE(Talvenor::Filesystem::Path(archive).isFile()) << run.output;

	run = runTalvenor("run \"IO;Anatomy;ASC File\" --input " + archive + " --output " + back + plugins);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	auto contents = Talvenor::TalvenorFile::loadFromFile(back);
	ASSERT_TRUE(contents);
	ASSERT_EQ(contents->data.size(), 1);
	auto* collection = dynamic_cast<Talvenor::GenericASC*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	ASSERT_EQ(collection->numAnatomicalStructures(), 1);
	auto* structure = collection->anatomicalStructure(0);
	EXPECT_EQ(structure->identifier(), "Talvenor.Liver");
	ASSERT_TRUE(structure->meshes().has("Talvenor.Liver"));
	const auto& mesh = *structure->meshes()["Talvenor.Liver"].value();
	ASSERT_EQ(mesh.numberOfVertices(), 4);
	EXPECT_EQ(mesh.numberOfFaces(), 4);
}

TEST(HostApplication, RunningOutOfMemoryIsAFailureNotAnAbort)
{
	RunResult run = runTalvenor("run Test.ExhaustMemory" + runPlugins());
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_NE(run.output.find("talvenor: out of memory"), std::string::npos) << run.output;
}
