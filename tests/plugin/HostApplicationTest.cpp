// Runs the host application against the build's plug-in folder and a test plug-in.
#include "CommandLineTestSupport.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/Pictures.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentList.h"
#include "host/core/Filesystem.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"
#include "host/io/ZipArchive.h"

#include <QImage>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include <sys/stat.h>

using namespace PluginTest;

// Starts the built program, and in the RunScript and Sample tests the run script and the sample
// maker, as child processes and judges them by exit code and by the text they print, standard
// error included. Most tests hold a table of command lines, each with its exit code and a piece of
// expected output, and loop over it. Where a run writes a file, the test reads it back in its own
// process to see that the contents are right. Inputs come from the shipped sample, from small
// files written by hand or from saveTetrahedronCollection, and nearly all outputs go to a
// temporary folder of the test.
TEST(HostApplication, ListShowsTheAnatomyPlugin)
{
	RunResult run = runTalvenor("list --plugins " + std::string(TALVENOR_PLUGIN_DIR));
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("plugin Talvenor.Anatomy"), std::string::npos) << run.output;
	// The expected text spans several lines, so it fixes the order of the two handlers and leaves
	// no room for another line between the heading and them.
	EXPECT_NE(run.output.find("display handlers\n  Talvenor.AnatomyPlugin.GenericASCDisplayHandler\n"
							  "  Talvenor.AnatomyPlugin.ASCSetDisplayHandler\n"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("  ASCSetDisplayOptions\n"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("    algorithm Anatomy.AnatomyPluginASCProjectionAlgorithm  [Anatomy;Project Anatomical Structures]\n"),
		std::string::npos)
		<< run.output;
	// The controller table in the order the factory tests it: a derived algorithm takes the first
	// row its class matches.
	EXPECT_NE(run.output.find("  controller factory \"Anatomy\"\n"
							  "    controller DefaultAlgorithmController  [AnatomicalStructureProcessing::ConvertToMultiLabelMap]\n"),
		std::string::npos)
		<< run.output;
	// One search covers three rows, so it holds only while the ASCRegistration row stands directly
	// before the ASCAlgorithm row. Swapping them in the factory fails here, even though both rows
	// would still be listed.
	EXPECT_NE(run.output.find("    controller DefaultAlgorithmController  [AnatomicalStructureProcessing::MoveFaceLabelsToHalfEdges]\n"
							  "    controller ASCRegistrationController  [ASCRegistration]\n"
							  "    controller ASCAlgorithmController  [ASCAlgorithm]\n"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("    controller ASC2D3DRegistrationController  [ASC2D3DRegistration]\n"
							  "    controller ASCProjectionController  [ASCProjectionAlgorithm]\n"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("resource repositories\n  TalvenorAnatomyPluginShadersRepository\n"), std::string::npos) << run.output;
	// The search stops at the opening parenthesis, which leaves the text inside it free to differ
	// between machines. The test still needs a machine on which the program reports an evaluator
	// as available.
	EXPECT_NE(run.output.find("GPU evaluator: available ("), std::string::npos) << run.output;
}

TEST(HostApplication, ClearErrorsAndExitCodes)
{
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	// Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed one that
	// then fails. The usage text names the program by the path it was started with, because
	// runCommand removes TALVENOR_COMMAND from the environment first.
	const Case cases[] = {
		{"list --plugins /nonexistent/folder", 1, "plug-in folder '/nonexistent/folder' does not exist"},
		{"list --plugins " + std::string(TALVENOR_TEST_FIXTURES), 1, "no plug-in could be loaded"},
		{"frobnicate", 2, "unknown command 'frobnicate'"},
		{"", 2, "usage: " + kProgramAsRun + " <command>"},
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

// The points of the only object of a data file, or nothing.
std::optional<std::vector<Eigen::Vector3d>> pointsIn(const std::string& path)
{
	// Gives nothing in three cases: the file cannot be loaded, it holds no object or more than
	// one, or the object is no point cloud. Callers therefore assert the result before they index
	// into it.
	auto contents = Talvenor::TalvenorFile::loadFromFile(path);
	if (!contents || contents->data.size() != 1)
		return std::nullopt;
	auto* cloud = dynamic_cast<Talvenor::PointCloud*>(contents->data[0]);
	if (!cloud)
		return std::nullopt;
	// The points are copied into the returned optional, so they stay valid after the loaded
	// contents end with this function.
	return cloud->points();
}

}

TEST(HostApplication, RunByIdOrMenuPathWithParametersInputsAndOutputs)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "made.tvf").string();
	const std::string scaled = (folder.path() / "scaled.tvf").string();

	RunResult run = runTalvenor("run Test.MakePoints --no-gpu --param count=4 --output " + made + kTestRunPlugins);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("Test.MakePoints: status 0"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("Making points"), std::string::npos) << "progress is shown\n" << run.output;
	// The program's output is captured here rather than shown on a terminal, so the bar must come
	// as ordinary lines. LogLinesNeverShareAProgressLine covers the other case, where a carriage
	// return is expected.
	EXPECT_EQ(run.output.find('\r'), std::string::npos) << "plain lines when standard error is no terminal\n" << run.output;
	EXPECT_NE(run.output.find("Making points [==============================] 100%\n"), std::string::npos) << run.output;
	auto points = pointsIn(made);
	ASSERT_TRUE(points);
	ASSERT_EQ(points->size(), 4u);

	// This run names its algorithm by menu path where the one before used the id. The path needs
	// the quotes: without them the shell would end the command at the semicolon and split the rest
	// at the space.
	run = runTalvenor("run \"Testing;Scale Points\" --input " + made + " --param factor=0.5 --output " + scaled + kTestRunPlugins);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	points = pointsIn(scaled);
	ASSERT_TRUE(points);
	ASSERT_EQ(points->size(), 4u);
	// Point i lies i along the axis, so the fourth of the points has x = 3, and 3 * 0.5 = 1.5. Had
	// the parameter been ignored, the default factor of 2 would give 6.
	EXPECT_DOUBLE_EQ((*points)[3].x(), 1.5);
}

// What a user asks of an algorithm before running it: the inputs it accepts and each parameter
// with its type, default, range and choices; a choice is then given by its name.
TEST(HostApplication, DescribeSaysWhatAnAlgorithmTakes)
{
	struct Case
	{
		std::string algorithm;
		std::vector<std::string> parts;
	};
	// The first row gives the inputs and parameters as one unbroken text, which fixes their order
	// and the line breaks between them. The other rows look for single lines, so text around those
	// may change freely.
	const Case cases[] = {
		{"Test.MakePoints",
			{"Test.MakePoints  [Testing;Make Points]\ninputs, with --input in this order, one accepted combination a line:\n  nothing\n"
			 "parameters, with --param NAME=VALUE:\n"
			 "  count: whole number, default 3, any value\n"
			 "  axis: choice, default 0 (x), range 0 to 2; values: 0 x, 1 y, 2 z\n"
			 "  warnEvery: whole number, default 0, any value\n"}},
		{"\"Testing;Scale Points\"", {"  point cloud (to scale)\n", "  factor: number, default 2, range 0 to 10\n"}},
		{"Test.ExhaustMemory", {"inputs: not described by the algorithm\n", "parameters: none\n"}},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor("describe " + c.algorithm + kTestRunPlugins);
		EXPECT_EQ(run.exitCode, 0) << c.algorithm << "\n" << run.output;
		for (const std::string& part : c.parts)
			EXPECT_NE(run.output.find(part), std::string::npos) << part << "\n---\n" << run.output;
	}
	EXPECT_EQ(runTalvenor("describe Test.Nothing" + kTestRunPlugins).exitCode, 2);
	// Leaving out the algorithm gives the same exit code as naming an unknown one, so only the
	// message tells the two apart.
	const RunResult bare = runTalvenor("describe" + kTestRunPlugins);
	EXPECT_EQ(bare.exitCode, 2);
	EXPECT_NE(bare.output.find("describe needs an algorithm id or menu path"), std::string::npos) << bare.output;

	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "made.tvf").string();
	// The choice is listed as a lower-case z and given here as Z, so names must match whatever
	// their case. The default axis would put the third point at (2, 0, 0) instead of (0, 0, 2).
	ASSERT_EQ(runTalvenor("run Test.MakePoints --param axis=Z --param count=3 --output " + made + kTestRunPlugins).exitCode, 0);
	const auto points = pointsIn(made);
	ASSERT_TRUE(points);
	ASSERT_EQ(points->size(), 3u);
	EXPECT_EQ((*points)[2], Eigen::Vector3d(0, 0, 2)) << "the choice named z";
}

// Level-2 lines of the log (progress messages) show only when asked for, by the environment or
// by --verbose; --help says how.
TEST(HostApplication, LevelTwoLinesShowOnlyWhenAskedFor)
{
	const RunResult help = runTalvenor("--help");
	EXPECT_EQ(help.exitCode, 0);
	// The last text contains the help's own line break and indentation, so wrapping that paragraph
	// differently fails the test even when the words stay the same.
	for (const char* text : {"TALVENOR_LOG_LEVEL=N", "--verbose", "describe ALGORITHM", "--focus IDENTIFIER",
			 "changes its\n                                inputs in place"})
		EXPECT_NE(help.output.find(text), std::string::npos) << text << "\n" << help.output;

	struct Case
	{
		// Both strings are joined to the command without a separator: a prefix has to end in a
		// space and an option has to begin with one.
		std::string prefix, option;
		bool shown;
	};
	// A lower level shows more: 2 shows the progress line, 4 hides it, and with nothing set it
	// stays hidden. The last row checks that --verbose still leaves the line visible when the
	// environment already asks for level 1.
	const Case cases[] = {{"", "", false}, {"", " --verbose", true}, {"TALVENOR_LOG_LEVEL=2 ", "", true}, {"TALVENOR_LOG_LEVEL=4 ", "", false},
		{"TALVENOR_LOG_LEVEL=1 ", " --verbose", true}};
	for (const Case& c : cases)
	{
		// The prefix must stand before the program's path, which runTalvenor leaves no room for.
		// runCommand first drops any inherited level and then hands the line to a shell, so the
		// assignment in the prefix is the one the program sees.
		const RunResult run = runCommand(c.prefix + std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor run Test.MakePoints" + c.option + kTestRunPlugins);
		EXPECT_EQ(run.exitCode, 0) << run.output;
		// Comparing two truth values lets one line check both the presence and the absence of the
		// message. It names 3 points because that is the default count and the command gives none.
		EXPECT_EQ(run.output.find("[info] Test: made 3 points\n") != std::string::npos, c.shown) << c.prefix << c.option << "\n" << run.output;
	}
}

// A level the environment variable does not take is said once with the levels it takes, and the
// run goes on at the default level: warnings show, progress messages do not.
TEST(HostApplication, ALogLevelOutOfRangeIsWarnedAboutAndTheDefaultKept)
{
	// 9, 0 and -1 are numbers outside 1 to 5 and abc is no number. The value 2x starts with a
	// valid level, so it shows that the whole text must be a number and not merely its beginning.
	for (const char* value : {"9", "abc", "0", "2x", "-1"})
	{
		// A count of 10 with a warning every 10 makes the algorithm log one warning. Without it
		// the run could not show that the default level lets warnings through while it hides
		// progress.
		const RunResult run = runCommand(std::string("TALVENOR_LOG_LEVEL=") + value + " " + std::string(TALVENOR_BINARY_DIR) +
										 "/bin/talvenor run Test.MakePoints --param count=10 --param warnEvery=10" + kTestRunPlugins);
		EXPECT_EQ(run.exitCode, 0) << value << "\n" << run.output;
		EXPECT_NE(run.output.find(std::string("[warning] TALVENOR_LOG_LEVEL takes 1 to 5 (1 notes, 2 progress messages, 3 warnings, 4 errors only, 5 none), "
											  "not '") + value + "'; showing warnings and errors (3)\n"),
			std::string::npos)
			<< value << "\n" << run.output;
		EXPECT_NE(run.output.find("[warning] Test: made"), std::string::npos) << value << "\n" << run.output;
		EXPECT_EQ(run.output.find("[info] Test: made"), std::string::npos) << value << "\n" << run.output;
	}
	// The counterpart of the loop: a valid level is accepted in silence. A program that complained
	// about every value would pass the checks above but not this one.
	const RunResult valid = runCommand("TALVENOR_LOG_LEVEL=3 " + std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor run Test.MakePoints" + kTestRunPlugins);
	EXPECT_EQ(valid.output.find("TALVENOR_LOG_LEVEL"), std::string::npos) << valid.output;
}

// On a terminal the bar is rewritten in place; a log line printed meanwhile starts a line of its
// own. `script` gives the program a terminal.
TEST(HostApplication, LogLinesNeverShareAProgressLine)
{
	const std::string program = std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor run Test.MakePoints --param count=40 --param warnEvery=10" + kTestRunPlugins;
	// The double quotes make the whole command the single argument of -c, and runCommand adds the
	// single quotes around it. The e option passes on the program's exit code, q leaves out the
	// start and end notes of script, and /dev/null takes the typescript, so no file is left
	// behind.
	const RunResult run = runCommand("script -qfec \"" + program + "\" /dev/null");
	ASSERT_EQ(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("\rMaking points ["), std::string::npos) << "rewritten in place\n" << run.output;
	int warnings = 0;
	// Each search begins one character after the last hit; from the hit itself it would find the
	// same warning again without end.
	for (std::size_t at = run.output.find("[warning] Test: made"); at != std::string::npos; at = run.output.find("[warning] Test: made", at + 1))
	{
		++warnings;
		// A terminal turns a line end into a carriage return and a newline, so the character just
		// before a warning is a newline there too. Any other character means that the warning
		// continues the line of the bar.
		EXPECT_EQ(run.output[at - 1], '\n') << "glued onto the bar\n" << run.output;
	}
	// 40 points with a warning every 10 give 4. The count also keeps the loop above from passing
	// when it found no warning to look at.
	EXPECT_EQ(warnings, 4) << run.output;
	EXPECT_NE(run.output.find("Making points [==============================] 100%"), std::string::npos) << run.output;
}

TEST(HostApplication, RunRefusesWithClearMessages)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "made.tvf").string();
	// This file holds a point cloud, which is the right input for Test.ScalePoints and one too
	// many for Test.MakePoints, whose only accepted combination is nothing.
	ASSERT_EQ(runTalvenor("run Test.MakePoints --output " + made + kTestRunPlugins).exitCode, 0);

	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	// What is wrong with the command line itself gives 2: an unknown algorithm, an unknown
	// parameter, a missing value. Inputs that do not fit or load give 1, and so does count=-1,
	// which is a whole number and passes the value check but makes the algorithm fail.
	// Test.ExhaustMemory describes no inputs, so its message ends after what was given instead of
	// listing combinations.
	const Case cases[] = {
		{"run Test.Nothing", 2, "unknown algorithm 'Test.Nothing'"},
		{"run", 2, "run needs an algorithm"},
		{"run Test.ScalePoints", 1, "the inputs do not fit 'Testing;Scale Points' (given: nothing); it takes, with --input in this order, one of\n"
									"  point cloud (to scale)\n"},
		{"run Test.MakePoints --input " + made, 1, "the inputs do not fit 'Testing;Make Points' (given: point cloud); it takes, with --input in this order, one of\n  nothing\n"},
		{"run Test.ExhaustMemory --input " + made, 1, "the inputs do not fit 'Testing;Exhaust Memory' (given: point cloud)\n"},
		{"run Test.ScalePoints --input " + folder.path().string() + "/missing.tvf", 1, "cannot load"},
		{"run Test.MakePoints --param count=-1", 1, "failed with status 1"},
		{"run Test.MakePoints --param colour=red", 2, "has no parameter 'colour'"},
		{"run Test.MakePoints --param count", 2, "--param takes NAME=VALUE"},
	};
	for (const auto& c : cases)
	{
		RunResult run = runTalvenor(c.arguments + kTestRunPlugins);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}
}

namespace {

// A collection of one structure holding one tetrahedron, saved as a host data file.
void saveTetrahedronCollection(const std::string& path, bool crossSections = false)
{
	// This also serves callers that load a collection file later in the same process, such as the
	// zip round trip, which does no registration of its own.
	TestSupport::registerPersistence();
	Talvenor::GenericASC collection;
	// The option is stored as a component of the collection, so it travels with the file to the
	// program that shows it. Only the picture test asks for cross-sections.
	collection.components().getOrCreate<Talvenor::ASCDisplayOptions>().drawMeshCrossSections = crossSections;
	auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>("Talvenor.Liver");
	auto mesh = std::make_unique<Talvenor::Mesh>();
	// One corner lies at the origin and the others 10 along each axis. The faces below refer to
	// these vertices by the order in which they are added here, 0 to 3.
	for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(0, 10, 0), Eigen::Vector3d(0, 0, 10)})
		mesh->addVertex(p);
	// Each face lists its corners so that its normal points outwards. For the first, (0, 2, 1),
	// the edges are (0, 10, 0) and (10, 0, 0) and their cross product is (0, 0, -100): downwards,
	// away from the fourth corner at z = 10.
	for (const Eigen::Vector3i& f : {Eigen::Vector3i(0, 2, 1), Eigen::Vector3i(0, 1, 3), Eigen::Vector3i(0, 3, 2), Eigen::Vector3i(1, 2, 3)})
		mesh->addFace(f);
	// The structure takes over the mesh here and the collection takes over the structure on the
	// next line, so neither local pointer may be used afterwards.
	structure->meshes().set("Talvenor.Liver", std::move(mesh));
	collection.addAnatomicalStructure(std::move(structure));
	// The list refers to a collection that lives on this function's stack, so the file has to be
	// written before the function returns.
	Talvenor::DataList list;
	list.add(&collection);
	// A fatal assertion needs a function that returns void and leaves only this helper. The
	// calling test is marked as failed but carries on, so its later checks may fail as well.
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(path, nullptr, list));
}

}

TEST(HostApplication, RunTheCollectionFileAlgorithmBetweenZipAndDataFile)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string original = (folder.path() / "liver.tvf").string();
	const std::string archive = (folder.path() / "liver.zip").string();
	const std::string back = (folder.path() / "back.tvf").string();
	saveTetrahedronCollection(original);
	const std::string plugins = " --plugins " + std::string(TALVENOR_PLUGIN_DIR);

	// The same algorithm is run in both directions, first from data file to archive and then from
	// archive to data file. The second run sees nothing but the archive, so whatever the checks
	// find in the last file has survived both conversions.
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
	// An STL file lists three corners for each face, 4 * 3 = 12 for this mesh. Finding 4 vertices
	// means that coinciding corners are one vertex again after the round trip.
	ASSERT_EQ(mesh.numberOfVertices(), 4);
	EXPECT_EQ(mesh.numberOfFaces(), 4);
}

// Pixels of the picture that are not the black background.
int drawnPixels(const QImage& picture)
{
	// The mask drops the alpha byte. Opaque black is 0xff000000, which would count as drawn
	// without the mask; with it the value is 0, the same as the background.
	int drawn = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			drawn += (picture.pixel(x, y) & 0xffffff) != 0;
	return drawn;
}

TEST(HostApplication, ShowDrawsACollectionFileIntoAPicture)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string file = (folder.path() / "liver.tvf").string();
	saveTetrahedronCollection(file, true);
	const std::string plugins = " --plugins " + std::string(TALVENOR_PLUGIN_DIR);
	// The pictures go into the build folder instead of the temporary one, so that they can still
	// be looked at once the test has ended.
	const std::string pictures = std::string(TALVENOR_BINARY_DIR) + "/visualisation-pictures";
	Talvenor::Filesystem::createDirectories(pictures);

	for (const char* view : {"volume", "slice"})
	{
		const std::string picture = pictures + "/talvenor-show-" + view + ".png";
		RunResult run = runTalvenor("show " + file + " --view " + view + " --size 320x240 --output " + picture + plugins);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		// A picture of the right size could also be written with nothing in it, so the count of
		// shown objects is checked apart from the pixels.
		EXPECT_NE(run.output.find("shown 1 of 1 objects"), std::string::npos) << run.output;
		QImage image(QString::fromStdString(picture));
		ASSERT_FALSE(image.isNull()) << view;
		EXPECT_EQ(image.width(), 320);
		EXPECT_EQ(image.height(), 240);
		// The surface fills much of the volume view; the slice view shows the cut's contour.
		EXPECT_GT(drawnPixels(image), std::string(view) == "volume" ? 2000 : 100) << view;
		// The corner has to be background. drawnPixels takes everything that is not black as
		// drawn, so a background of another colour would satisfy the threshold above with an empty
		// view.
		EXPECT_EQ(image.pixel(0, 0) & 0xffffff, 0u) << view;
		// The first structure is focused, so the slice shows its outline in its full colour, not
		// only the faint cross-section.
		int outline = 0;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				outline += qRed(image.pixel(x, y)) >= 90;
		EXPECT_GT(outline, 50) << view;
	}

	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	// Only the last row is a complete command line, and it fails with 1 because its file is
	// missing; the others are refused with 2. The size 0x10 has the right form but no width, so
	// the form alone is not enough.
	const Case cases[] = {
		{"show " + file + " --view sideways --output x.png", 2, "--view takes volume or slice, not 'sideways'"},
		{"show " + file + " --size 0x10 --output x.png", 2, "--size takes WIDTHxHEIGHT"},
		{"show " + file + " --size wide --output x.png", 2, "--size takes WIDTHxHEIGHT"},
		{"show " + file, 2, "show writes a picture: give it with --output FILE.png"},
		{"show --output x.png", 2, "show needs a file"},
		{"show " + (folder.path() / "none.tvf").string() + " --output x.png", 1, "file not found"},
	};
	for (const Case& c : cases)
	{
		RunResult run = runTalvenor(c.arguments + plugins);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}
}

// A picture is replaced whole or not at all: a write that fails half-way (here at a file size
// limit, as on a full disk) leaves the old picture and no partial file behind.
TEST(HostApplication, ShowKeepsTheOldPictureWhenTheWriteFails)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string file = (folder.path() / "liver.tvf").string();
	saveTetrahedronCollection(file);
	const std::string picture = (folder.path() / "liver.png").string();
	const std::string old = "the picture of yesterday";
	// The stream is a temporary that closes at the end of this statement, so the bytes are in the
	// file before the program starts. They need not form a picture, since they are only compared
	// as bytes.
	std::ofstream(picture, std::ios::binary) << old;

	// 0 when the run failed at writing the picture, as it should.
	const int outcome = TestSupport::runInChild(
		[&] {
			const RunResult run = runTalvenor("show " + file + " --size 320x240 --output " + picture + " --plugins " + TALVENOR_PLUGIN_DIR);
			// The exit code alone would not do, because a collection that fails to load also ends
			// with 1. The message shows that the run got as far as writing.
			const bool refused = run.exitCode == 1 && run.output.find("talvenor: cannot write '" + picture + "'") != std::string::npos;
			// The child's verdict reaches the test only as an exit code, and an assertion failing
			// in there would be lost with the process. The program's output is therefore printed
			// for whoever looks into a failure.
			if (!refused)
				std::fprintf(stderr, "exit code %d:\n%s", run.exitCode, run.output.c_str());
			return refused ? 0 : 1;
		},
		[] {
			// Writes past the limit fail with EFBIG instead of ending the process.
			std::signal(SIGXFSZ, SIG_IGN);
			rlimit limit{};
			// 64 bytes hold the old text, which is 24 long, but not a picture of 320 by 240. The
			// hard limit is lowered too, and an ordinary process cannot raise that again; this is
			// why it is done in a child, as the test itself still has a picture to write without
			// the limit.
			limit.rlim_cur = limit.rlim_max = 64;
			// 125 tells a limit that could not be set apart from the 0 and 1 that the run's own
			// verdict uses.
			return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 125;
		});
	EXPECT_EQ(outcome, 0);
	std::ifstream in(picture, std::ios::binary);
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
	// The two files are the collection and the picture. A temporary file left by the failed write
	// would make a third.
	EXPECT_EQ(Talvenor::Filesystem::Directory(folder.path()).scan().size(), 2u) << "no partial file is left";

	// Without the limit the same command replaces the picture.
	const RunResult run = runTalvenor("show " + file + " --size 320x240 --output " + picture + " --plugins " + TALVENOR_PLUGIN_DIR);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	// The old text cannot be decoded as a picture, so an image that is not null proves that the
	// file was replaced.
	EXPECT_FALSE(QImage(QString::fromStdString(picture)).isNull());
	EXPECT_EQ(Talvenor::Filesystem::Directory(folder.path()).scan().size(), 2u);
}

// An algorithm refusing its inputs says what it takes and what it was given.
TEST(HostApplication, UnfitInputsNameWhatTheAlgorithmTakesAndWhatItGot)
{
	using namespace Talvenor;
	Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	saveTetrahedronCollection(root + "collection.tvf");
	// Each file breaks one requirement only. The first three are label maps with a pixel type that
	// is not taken, and the last has the right pixel type but no modality. The file names matter
	// as well, since the messages below quote them as the names of the images.
	for (const auto& [name, type, modality] : {std::tuple{"u16", PixelUShort, int(Data::LabelMap)}, std::tuple{"float", PixelFloat, int(Data::LabelMap)},
			 std::tuple{"s16", PixelShort, int(Data::LabelMap)}, std::tuple{"plain", PixelUByte, int(Data::NoModality)}})
	{
		SharedImageSet images(std::make_shared<SharedImage>(ImageDescriptor(type, 4, 4, 4)));
		images.setModality(modality);
		NiftiIoAlgorithm writer(&images);
		writer.setLocation(root + name + ".nii");
		writer.compute();
		ASSERT_EQ(writer.status(), Algorithm::Success) << name;
	}

	const std::string toStructures = "run \"Anatomy;Convert Label Map to Generic Anatomical Structure Collection\" --input ";
	const std::string labelMapTakes = "the inputs do not fit 'Anatomy;Convert Label Map to Generic Anatomical Structure Collection': it takes one label map "
									  "(an image set of modality label map, as read from a NIfTI file with the label intent) of unsigned 8-bit pixels "
									  "and at most one collection to extend; got ";
	const std::string fitting = "run \"Anatomy;ASC 2D-3D Registration\" --input ";
	const std::string fittingTakes = "the inputs do not fit 'Anatomy;ASC 2D-3D Registration': it takes the views (an image set of modality X-ray whose "
									 "images carry their projections) and a collection to fit, optionally a shape model as a second collection; got ";
	// The s16 row adds a collection, which the conversion accepts, so its refusal can only come
	// from the pixels. The last row gives the fitting its collection but no views, and the message
	// then says what is absent instead of describing an image set.
	const std::pair<std::string, std::string> cases[] = {
		{toStructures + root + "u16.nii", labelMapTakes + "the label map \"u16\" of unsigned 16-bit pixels (pixel type 5123)\n"},
		{toStructures + root + "float.nii", labelMapTakes + "the label map \"float\" of 32-bit float pixels (pixel type 5126)\n"},
		{toStructures + root + "s16.nii --input " + root + "collection.tvf", labelMapTakes + "the label map \"s16\" of signed 16-bit pixels (pixel type 5122)\n"},
		{toStructures + root + "plain.nii", labelMapTakes + "the image set \"plain\" of modality none\n"},
		{fitting + root + "plain.nii --input " + root + "collection.tvf", fittingTakes + "the image set \"plain\" of modality none\n"},
		{fitting + root + "collection.tvf", fittingTakes + "no image set\n"},
	};
	for (const auto& [arguments, message] : cases)
	{
		const RunResult run = runTalvenor(arguments + " --plugins " + std::string(TALVENOR_PLUGIN_DIR));
		EXPECT_EQ(run.exitCode, 1) << arguments << "\n" << run.output;
		// The expected text begins with the program's name and, in each row, ends with a line
		// break. The message is thus compared to its end, and nothing may follow the description
		// of what was given.
		EXPECT_NE(run.output.find("talvenor: " + message), std::string::npos) << arguments << "\n" << run.output;
	}
}

namespace {

// The stream is closed when the statement ends, so a program started after the call finds the
// complete file. Binary mode keeps the bytes of archives unchanged.
void writeFile(const std::string& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

}

TEST(HostApplication, LoadFailuresNameTheirCause)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const std::string structure = R"({"serializationID": "talvenor.GenericAnatomicalStructure", "matrixToWorld": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]})";
	writeFile(root + "newer.zip", TestSupport::rawZip({{"metadata.json", R"({"version": "1.1", "serializationID": "talvenor.GenericASC"})"}}));
	// Here the version is a JSON number instead of a text. The number 1.0 is printed as 1, which
	// is why the message expected below quotes it in that form.
	writeFile(root + "numeric.zip", TestSupport::rawZip({{"metadata.json", R"({"version": 1.0, "serializationID": "talvenor.GenericASC"})"}}));
	writeFile(root + "unversioned.zip", TestSupport::rawZip({{"metadata.json", R"({"serializationID": "talvenor.GenericASC"})"}}));
	// A whole collection packed one folder too deep. The metadata in tree is that of a collection,
	// so the message may point to it; rootless.zip below holds only the metadata of a structure
	// and gets no such hint.
	writeFile(root + "nested.zip", TestSupport::rawZip({{"tree/metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC"})"},
										{"tree/L1/metadata.json", structure}}));
	writeFile(root + "rootless.zip", TestSupport::rawZip({{"L1/metadata.json", structure}}));
	writeFile(root + "broken.zip", TestSupport::rawZip({{"metadata.json", "{\"version\": "}}));
	writeFile(root + "notes.txt", "hello");

	struct Case
	{
		std::string input;
		std::string message;
	};
	const Case cases[] = {
		{root + "missing.zip", "cannot load '" + root + "missing.zip': file not found"},
		{root, "cannot load '" + root + "': not a file"},
		{root + "newer.zip", "unsupported version \"1.1\", expected \"1.0\""},
		{root + "numeric.zip", "\"version\" is given as 1 without quotes, expected the text \"1.0\""},
		{root + "unversioned.zip", "the root \"metadata.json\" has no \"version\", expected \"1.0\""},
		{root + "nested.zip", "no \"metadata.json\" at the archive's root, found \"tree/metadata.json\""},
		{root + "broken.zip", "the root \"metadata.json\" is not valid JSON"},
		{root + "notes.txt", "cannot load '" + root + "notes.txt': no reader for files with the extension \"txt\""},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor("run \"IO;Anatomy;ASC File\" --input " + c.input + " --output " + root + "out.tvf" + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 1) << c.input << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.input << "\n" << run.output;
		// The quote after the words matters. The message for notes.txt contains "no reader for
		// files" and passes, while a general message that names the file right after "for" would
		// be caught.
		EXPECT_EQ(run.output.find("no reader for '"), std::string::npos) << c.input << "\n" << run.output;
	}
	// This case stays out of the table because the message must end with its line here. The text
	// expected for nested.zip begins alike but goes on with the place where metadata was found.
	const RunResult rootless = runTalvenor("run \"IO;Anatomy;ASC File\" --input " + root + "rootless.zip --output " + root + "out.tvf" + kAnatomyPlugins);
	EXPECT_NE(rootless.output.find("no \"metadata.json\" at the archive's root\n"), std::string::npos)
		<< "a structure's metadata is not offered as the root\n" << rootless.output;
	// One check covers each run of this test, since they all name the same output file.
	EXPECT_FALSE(Talvenor::Filesystem::Path(root + "out.tvf").exists());
}

// A value that a parameter would not read is refused before anything runs, never run as the
// parameter's current value.
TEST(HostApplication, ParameterValuesAreChecked)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string output = (folder.path() / "out.zip").string();
	const std::string convert = "run \"IO;Anatomy;ASC File\" --input " + kSample + " --output " + output + kAnatomyPlugins;
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	// Words such as no and off are refused, not taken as false, whereas TRUE in capitals and 0 are
	// accepted. Of the rows that convert the sample only the last one runs, so the archive
	// examined after the loop is the one it wrote.
	const Case cases[] = {
		{convert + " --param includeMeshes=no", 2, "parameter 'includeMeshes' does not take the value 'no'; expected true, false, 1 or 0"},
		{convert + " --param includeMeshes=off", 2, "parameter 'includeMeshes' does not take the value 'off'"},
		{convert + " --param includeMeshes=maybe", 2, "parameter 'includeMeshes' does not take the value 'maybe'"},
		{convert + " --param includeImages=", 2, "parameter 'includeImages' does not take the value ''"},
		{"run Test.MakePoints --param count=abc" + kTestRunPlugins, 2, "parameter 'count' does not take the value 'abc'; expected a whole number"},
		{"run Test.MakePoints --param count=2.5" + kTestRunPlugins, 2, "parameter 'count' does not take the value '2.5'"},
		{"run Test.MakePoints --param axis=3" + kTestRunPlugins, 2,
			"parameter 'axis' does not take the value '3'; expected a choice by its name or number, 0 to 2 (0 x, 1 y, 2 z)"},
		{"run Test.MakePoints --param axis=-1" + kTestRunPlugins, 2, "parameter 'axis' does not take the value '-1'"},
		{"run Test.MakePoints --param axis=w" + kTestRunPlugins, 2, "parameter 'axis' does not take the value 'w'"},
		{"run Test.MakePoints --param axis=2 --param count=5" + kTestRunPlugins, 0, "Test.MakePoints: status 0"},
		{"run Test.MakePoints --param axis=Z --param count=5" + kTestRunPlugins, 0, "Test.MakePoints: status 0"},
		{convert + " --param includeMeshes=TRUE --param includeImages=0", 0, "status 0"},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
	}

	// The accepted values took effect: meshes written, images not.
	using Talvenor::Compression::zip::ZipArchive;
	const ZipArchive written(output, ZipArchive::OpenExisting);
	const std::vector<std::string> entries = written.entries();
	// The sample has three structures with one mesh each, hence three STL files. It also holds an
	// image, in L3, so the count of none below shows that includeImages=0 left something out.
	EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return Talvenor::String::endsWith(e, ".stl"); }), 3);
	EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return Talvenor::String::endsWith(e, ".nii"); }), 0);
}

TEST(HostApplication, ExportFailuresSayWhatIsWrong)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string();
	const std::string convert = "run \"IO;Anatomy;ASC File\" --input " + kSample + kAnatomyPlugins;
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	// A folder that is missing, or an output that is a folder, gives 1. A command line that names
	// no file to write or read, or a file with an ending the algorithm does not write, gives 2.
	const Case cases[] = {
		{convert + " --output " + root + "/no/such/out.zip", 1, "cannot write '" + root + "/no/such/out.zip': the folder '" + root + "/no/such' does not exist"},
		{convert + " --output " + root, 1, "cannot write '" + root + "': it is a folder; give a file name"},
		{convert, 2, "'IO;Anatomy;ASC File' writes a file: give it with --output FILE"},
		{"run \"IO;Anatomy;ASC File\"" + kAnatomyPlugins, 2, "'IO;Anatomy;ASC File' reads a file: give it with --param location=FILE"},
		{"run Test.MakePoints --output " + root + "/no/such/points.tvf" + kTestRunPlugins, 1, "the folder '" + root + "/no/such' does not exist"},
		{convert + " --output " + root + "/out.stl", 2, "cannot write '" + root + "/out.stl': 'IO;Anatomy;ASC File' writes files ending in .zip or .tvf"},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
		// The general messages must not appear beside the particular ones: the user is to read the
		// cause, not a status number or a vague word about formats.
		EXPECT_EQ(run.output.find("failed with status"), std::string::npos) << c.arguments << "\n" << run.output;
		EXPECT_EQ(run.output.find("unsupported file format"), std::string::npos) << c.arguments << "\n" << run.output;
	}
}

namespace {

// The README's command line that runs the sample conversion.
std::string readmeRunCommand()
{
	// Takes the first line that contains the script's run command, from the script's name onwards,
	// so the indentation is dropped. Without such a line the result is empty, which the first
	// assertion of the README test catches.
	std::ifstream readme(std::string(TALVENOR_SOURCE_DIR) + "/README.md");
	std::string line;
	while (std::getline(readme, line))
		if (const auto at = line.find("scripts/run.sh run "); at != std::string::npos)
			return line.substr(at);
	return "";
}

// The command line with its checkout-relative paths made absolute, to run it from another folder.
std::string fromAnyFolder(const std::string& commandLine)
{
	const std::string source = std::string(TALVENOR_SOURCE_DIR) + "/";
	// The leading space limits the replacement to paths that begin an argument. In "scripts/run.sh
	// run ... --input examples/spine.zip --output spine.tvf" the script and the input become
	// absolute, while the output stays relative and is written to the folder the command runs in.
	std::string result = Talvenor::String::replaceAllCopy(commandLine, " examples/", " " + source + "examples/");
	return Talvenor::String::startsWith(result, "scripts/") ? source + result : result;
}

// The run script builds into this build, so that the tests never start a build of their own.
std::string inThisBuild(const std::string& folder, const std::string& commandLine)
{
	// If the change of folder fails, the && keeps the command from running, and writing, in the
	// folder of the tests. The variable is set for this one command only.
	return "cd " + folder + " && TALVENOR_BUILD_DIR=" + std::string(TALVENOR_BINARY_DIR) + " " + commandLine;
}

// What a file of the checkout is, so that a test can tell whether it wrote it: whether it exists,
// and its identity, size and time of change. A user's own file of the same name, made before the
// test, stays as it was.
struct CheckoutFileState
{
	bool exists = false;
	struct stat status{};

	bool operator==(const CheckoutFileState& other) const
	{
		// Two missing files are equal without a look at their status. For existing ones the device
		// and inode reveal a file replaced by another, and size and time reveal one rewritten in
		// place. The nanoseconds are needed because a run may follow the snapshot within the same
		// second.
		return exists == other.exists && (!exists ||
			(status.st_dev == other.status.st_dev && status.st_ino == other.status.st_ino && status.st_size == other.status.st_size &&
			 status.st_mtim.tv_sec == other.status.st_mtim.tv_sec && status.st_mtim.tv_nsec == other.status.st_mtim.tv_nsec));
	}
};

std::map<std::string, CheckoutFileState> checkoutFilesNamed(const std::vector<std::string>& names)
{
	std::map<std::string, CheckoutFileState> states;
	for (const std::string& name : names)
	{
		CheckoutFileState& state = states[name];
		// lstat looks at the entry itself and does not follow a symbolic link, so a link replaced
		// by a file is noticed. Any failure of the call counts as a file that does not exist.
		state.exists = ::lstat((std::string(TALVENOR_SOURCE_DIR) + "/" + name).c_str(), &state.status) == 0;
	}
	return states;
}

// The files the commands name with --output.
std::vector<std::string> outputsOf(const std::vector<std::string>& commands)
{
	std::vector<std::string> outputs;
	for (const std::string& command : commands)
		if (const auto at = command.find(" --output "); at != std::string::npos)
		{
			// 10 is the length of " --output " with both its spaces, so the rest starts at the
			// file name and ends at the next space or the end of the line. "... --output spine.tvf
			// --no-gpu" gives spine.tvf; a command without the option adds nothing.
			const std::string rest = command.substr(at + 10);
			outputs.push_back(rest.substr(0, rest.find(' ')));
		}
	return outputs;
}

}

// Every command of the README, in its order.
std::vector<std::string> readmeCommands()
{
	std::ifstream readme(std::string(TALVENOR_SOURCE_DIR) + "/README.md");
	std::vector<std::string> commands;
	std::string line;
	// Only lines that start with four spaces and the script count as commands. The indentation and
	// a trailing comment are cut off: in "    scripts/run.sh list  # plug-ins" the comment starts
	// at 23, so 23 - 4 = 19 characters remain, "scripts/run.sh list".
	while (std::getline(readme, line))
		if (const auto at = line.find("    scripts/run.sh "); at == 0)
			commands.push_back(line.substr(4, line.find("  #") == std::string::npos ? std::string::npos : line.find("  #") - 4));
	return commands;
}

// The centre of the vertices of a structure's first mesh, in world coordinates.
Eigen::Vector3d meshCentre(const Talvenor::AnatomicalStructure& structure)
{
	// The structure must hold at least one mesh, as its first entry is used without a check.
	const auto& mesh = *structure.meshes().begin()->second.value();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	// homogeneous() appends a 1 to the vertex so that the translation in the 4x4 matrix takes
	// effect, and head<3>() drops that fourth value again.
	for (const Eigen::Vector3d& v : mesh.vertices())
		sum += (mesh.matrixToWorld() * v.homogeneous()).head<3>();
	return sum / mesh.numberOfVertices();
}

TEST(RunScript, TheReadmeCommandAndRelativePathsWorkFromAnyFolder)
{
	const std::string commandLine = readmeRunCommand();
	ASSERT_NE(commandLine.find("--input examples/spine.zip --output spine.tvf"), std::string::npos) << commandLine;

	// Every command of the README, as written, on the shipped files, from a folder of its own.
	// The checkout may hold files of those names that a user wrote by running the README's commands
	// there: the runs below must leave them as they are, and write none of their own.
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::vector<std::string> commands = readmeCommands();
	// The lower bounds guard the parsing of the README. Were its layout changed so that no command
	// is recognised, the loops below would pass without having run anything.
	ASSERT_GE(commands.size(), 6u);
	std::vector<std::string> written = outputsOf(commands);
	ASSERT_GE(written.size(), 4u);
	// No README command needs to write this name; it is the output of the last run of this test.
	// It is added before the snapshot so that the comparison at the end has a state to compare
	// with.
	written.push_back("hand.tvf");
	const std::map<std::string, CheckoutFileState> before = checkoutFilesNamed(written);
	std::map<std::string, std::string> outputs;
	for (const std::string& command : commands)
	{
		// The commands share one folder and run in the README's order, so a later one can read
		// what an earlier one wrote. The assertion stops at the first failure, since the commands
		// after it might fail only as a result.
		const RunResult run = runCommand(inThisBuild(folder.path().string(), fromAnyFolder(command)));
		ASSERT_EQ(run.exitCode, 0) << command << "\n" << run.output;
		outputs[command] = run.output;
	}
	for (const auto& [name, state] : checkoutFilesNamed(written))
	{
		// The run that could write hand.tvf has not happened yet, so that file is compared at the
		// end of the test instead.
		if (name != "hand.tvf")
		{
			EXPECT_TRUE(state == before.at(name)) << name << ": written into the checkout";
		}
	}

	// Run as the README runs it, from the checkout's root, the program's pointers to another
	// command line name the script.
	const struct
	{
		std::string arguments;
		int exitCode;
		std::string message;
	} pointers[] = {
		{"frobnicate", 2, "\nsee 'scripts/run.sh --help' for the commands and their options\n"},
		{"run Test.MakePoints --param colour=red" + kTestRunPlugins, 2,
			"talvenor: 'Testing;Make Points' has no parameter 'colour'; 'scripts/run.sh describe Test.MakePoints' lists its parameters\n"},
	};
	for (const auto& p : pointers)
	{
		// The script is called by its relative path from the checkout here, unlike in the loop
		// above, because the messages must repeat that short form. runCommand has removed
		// TALVENOR_COMMAND, so the name cannot come from the environment of the tests.
		const RunResult run = runCommand(inThisBuild(TALVENOR_SOURCE_DIR, "scripts/run.sh " + p.arguments));
		EXPECT_EQ(run.exitCode, p.exitCode) << p.arguments << "\n" << run.output;
		EXPECT_NE(run.output.find(p.message), std::string::npos) << p.arguments << "\n" << run.output;
		EXPECT_EQ(run.output.find("talvenor --help"), std::string::npos) << p.arguments << "\n" << run.output;
	}
	for (const char* picture : {"spine.png", "spine-slice.png"})
	{
		const QImage image(QString::fromStdString((folder.path() / picture).string()));
		EXPECT_FALSE(image.isNull()) << picture;
		TestSupport::savePicture(image, std::string("readme-") + picture);
	}
	// One separate body for each of the three structures L1 to L3 that are checked below.
	EXPECT_EQ(TestSupport::bodies(QImage(QString::fromStdString((folder.path() / "spine.png").string()))).size(), 3u);

	TestSupport::registerPersistence();
	auto contents = Talvenor::TalvenorFile::loadFromFile((folder.path() / "spine.tvf").string());
	ASSERT_TRUE(contents) << "written where it was called from\n" << outputs[commandLine];
	ASSERT_EQ(contents->data.size(), 1);
	auto* collection = dynamic_cast<Talvenor::GenericASC*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	ASSERT_EQ(collection->numAnatomicalStructures(), 3);
	const char* const key = "Talvenor.Spine.Vertebra.Body";
	for (int i = 0; i < 3; ++i)
	{
		const auto* structure = collection->anatomicalStructure(i);
		EXPECT_EQ(structure->identifier(), "L" + std::to_string(i + 1));
		ASSERT_TRUE(structure->meshes().has(key)) << structure->identifier();
		EXPECT_EQ(structure->meshes()[key].value()->numberOfFaces(), 8);
	}
	ASSERT_TRUE(collection->anatomicalStructure(2)->images().has(key));
	EXPECT_EQ(collection->anatomicalStructure(2)->images()[key].value()->size(), 1);

	// The fitting moved L1 to where the views show it (its centre shifted by (2, -1.5, 1) mm) and
	// left the others where they stand.
	auto fitted = Talvenor::TalvenorFile::loadFromFile((folder.path() / "fitted.tvf").string());
	ASSERT_TRUE(fitted);
	auto* result = dynamic_cast<Talvenor::AnatomicalStructureCollection*>(fitted->data[0]);
	ASSERT_NE(result, nullptr);
	// Before the fit the centres lie 30 mm apart, at z = 60, 30 and 0, so the shift takes L1 from
	// (0, 0, 60) to (2, -1.5, 61). That shift is about 2.7 mm long, well above the tolerance of
	// 0.5, so an L1 that was never moved would fail.
	for (const auto& [identifier, centre] : {std::pair{"L1", Eigen::Vector3d(2, -1.5, 61)}, std::pair{"L2", Eigen::Vector3d(0, 0, 30)},
			 std::pair{"L3", Eigen::Vector3d(0, 0, 0)}})
	{
		const Talvenor::AnatomicalStructure* structure = result->anatomicalStructureByIdentifier(identifier);
		ASSERT_NE(structure, nullptr) << identifier;
		EXPECT_LT((meshCentre(*structure) - centre).norm(), 0.5) << identifier << ": " << meshCentre(*structure).transpose();
	}

	// Input and output relative to the caller's folder. In the same test as the README's command,
	// so that two runs never build the same folder at once.
	Talvenor::Filesystem::TemporaryDirectory other;
	// The sample is copied under another name into a folder of its own, so that the input too can
	// be given relative to the caller and cannot be found relative to the checkout.
	std::ifstream sample(kSample, std::ios::binary);
	std::ostringstream bytes;
	bytes << sample.rdbuf();
	Talvenor::Filesystem::createDirectories(other.path() / "in");
	writeFile((other.path() / "in" / "hand.zip").string(), bytes.str());

	const RunResult relative = runCommand(inThisBuild(other.path().string(), std::string(TALVENOR_SOURCE_DIR) +
		"/scripts/run.sh run \"IO;Anatomy;ASC File\" --input in/hand.zip --output hand.tvf"));
	ASSERT_EQ(relative.exitCode, 0) << relative.output;
	EXPECT_TRUE((other.path() / "hand.tvf").isFile()) << relative.output;
	// The snapshot was taken before any command ran, so a script that resolved the output against
	// the checkout would show up here as a new or changed file.
	EXPECT_TRUE(checkoutFilesNamed({"hand.tvf"}).at("hand.tvf") == before.at("hand.tvf")) << "hand.tvf: written into the checkout";
}

TEST(RunScript, AFailedBuildShowsItsOutput)
{
	// A build folder that was never configured, and a cmake that fails the way a broken tree does.
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string bin = (folder.path() / "bin").string();
	Talvenor::Filesystem::createDirectories(bin);
	writeFile(bin + "/cmake", "#!/bin/sh\necho 'CMake Error at CMakeLists.txt:1: a made-up failure'\nexit 1\n");
	// writeFile creates an ordinary file, and the search along PATH only runs one that is marked
	// executable.
	ASSERT_EQ(runCommand("chmod +x " + bin + "/cmake").exitCode, 0);

	// The made-up cmake comes first in PATH and the rest is kept, so the script still finds its
	// other tools. runCommand puts the line in single quotes, so $PATH is expanded by the shell
	// that runs it. The build folder lies in the temporary folder, which leaves the build under
	// test alone.
	const RunResult run = runCommand("cd " + folder.path().string() + " && PATH=" + bin + ":$PATH TALVENOR_BUILD_DIR=" +
									 (folder.path() / "build").string() + " " + TALVENOR_SOURCE_DIR + "/scripts/run.sh list");
	EXPECT_NE(run.exitCode, 0) << run.output;
	EXPECT_NE(run.output.find("run.sh: building"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("CMake Error at CMakeLists.txt:1: a made-up failure"), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("run.sh: the build failed"), std::string::npos) << run.output;
}

// The shipped samples are what the sample program writes today, entry by entry and byte by byte.
TEST(Sample, TheShippedSampleIsWhatTheProgramMakes)
{
	using Talvenor::Compression::zip::ZipArchive;
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string made = (folder.path() / "spine.zip").string();
	const std::string views = (folder.path() / "xray-views.tvf").string();
	const RunResult run = runCommand(std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor-make-sample " + made + " " + views);
	ASSERT_EQ(run.exitCode, 0) << run.output;
	// A file that cannot be opened reads as an empty string here. This is why the shipped views
	// are first checked not to be empty: two missing files would otherwise compare as equal.
	const auto bytesOf = [](const std::string& path) {
		std::ifstream in(path, std::ios::binary);
		std::ostringstream bytes;
		bytes << in.rdbuf();
		return bytes.str();
	};
	const std::string shippedViews = bytesOf(std::string(TALVENOR_SOURCE_DIR) + "/examples/xray-views.tvf");
	EXPECT_FALSE(shippedViews.empty());
	// The comparison is wrapped in EXPECT_TRUE so that a mismatch prints the advice and not the
	// binary contents of both files. The same is done for the entries of the archives below.
	EXPECT_TRUE(shippedViews == bytesOf(views)) << "remake it with scripts/make-sample.sh";

	const ZipArchive shipped(kSample, ZipArchive::OpenExisting);
	const ZipArchive fresh(made, ZipArchive::OpenExisting);
	ASSERT_TRUE(shipped.isOpen());
	ASSERT_TRUE(fresh.isOpen());
	// The lists must agree in names and in order. The contents are compared entry by entry only
	// after that, so each name from the shipped archive is known to exist in the fresh one.
	ASSERT_EQ(shipped.entries(), fresh.entries()) << "remake it with scripts/make-sample.sh";
	for (const std::string& entry : shipped.entries())
	{
		// Entries ending in a slash are folders and have no contents to compare.
		if (Talvenor::String::endsWith(entry, "/"))
			continue;
		const auto a = shipped.extractSingle(entry);
		const auto b = fresh.extractSingle(entry);
		ASSERT_TRUE(a && b) << entry;
		EXPECT_TRUE(a->toString() == b->toString()) << entry << ": remake it with scripts/make-sample.sh";
	}
}

TEST(HostApplication, RunningOutOfMemoryIsAFailureNotAnAbort)
{
	// A process that was aborted would not end with the ordinary exit code 1 nor print the
	// program's own message, so the two checks together show an orderly end.
	RunResult run = runTalvenor("run Test.ExhaustMemory" + kTestRunPlugins);
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_NE(run.output.find("talvenor: out of memory"), std::string::npos) << run.output;
}

TEST(HostApplication, ShapeModelCommandsFailHonestlyWhereTheyCannotWorkYet)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string plugins = " --plugins " + std::string(TALVENOR_PLUGIN_DIR);
	const std::string mean = (folder.path() / "mean.tvf").string();
	const std::string shapes = (folder.path() / "shapes").string();
	const std::string model = (folder.path() / "model.tvf").string();
	saveTetrahedronCollection(mean);
	// The runs below are judged by the errors the host prints.
	const char* quiet = std::getenv("TALVENOR_LOG_LEVEL");
	// The value is copied because the pointer from getenv may no longer be valid once setenv has
	// changed the variable. After this the pointer only serves to tell whether the variable was
	// set at all.
	const std::string previous = quiet ? quiet : "";
	setenv("TALVENOR_LOG_LEVEL", "4", 1);
	ASSERT_TRUE(Talvenor::Filesystem::createDirectories(shapes));
	for (int i = 0; i < 5; ++i)
		saveTetrahedronCollection(shapes + "/shape_" + std::to_string(i) + ".tvf");

	// The inputs go through the collection registration, which cannot deform tetrahedra (too few
	// vertices): every input is skipped, and the run says so.
	RunResult run = runTalvenor("run \"Anatomy;Generate Linear Shape model\" --input " + mean + " --param inputDirectory=" + shapes +
								" --param numPCAValues=3 --output " + model + plugins);
	EXPECT_EQ(run.exitCode, 1) << run.output;
	EXPECT_NE(run.output.find("Registration method Per-Anatomy Automatic failed, aborting."), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("No mesh had enough registrations for a shape model"), std::string::npos) << run.output;
	// This has to be checked before the next step, which writes a model made by hand to the same
	// path.
	EXPECT_FALSE(Talvenor::Filesystem::Path(model).exists());

	// A model read from a file carries no focus: the one structure holding modes is evaluated.
	{
		TestSupport::registerPersistence();
		auto loaded = Talvenor::TalvenorFile::loadFromFile(mean);
		ASSERT_TRUE(loaded);
		auto* collection = dynamic_cast<Talvenor::GenericASC*>(loaded->data[0]);
		ASSERT_NE(collection, nullptr);
		// The key is what makes the structure count as holding modes: DescribedInputsTest expects
		// structures with pca_0 or pca_1 to be offered for focus, but not one whose only key is
		// other. The mode sits on the structure, not on the collection.
		collection->anatomicalStructure(0)->deformations()["pca_0"] = Talvenor::AnatomicalStructureDeformation(Talvenor::ScaledIso3(std::nullopt));
		Talvenor::DataList list;
		list.add(collection);
		// The list only refers to the collection inside the loaded contents, so the model is saved
		// while those are still in scope.
		ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(model, nullptr, list));
	}
	const std::string shape = (folder.path() / "shape.tvf").string();
	// One coefficient is given for the one mode the model has.
	run = runTalvenor("run \"Anatomy;Evaluate Linear Shape model\" --input " + model + " --param coefficients=1.0 --output " + shape + plugins);
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_EQ(run.output.find("No focused anatomical structure"), std::string::npos) << run.output;
	EXPECT_TRUE(Talvenor::Filesystem::Path(shape).exists());
	// A variable that was not set before is removed again instead of being left empty, so later
	// tests find the environment as it was.
	if (quiet)
		setenv("TALVENOR_LOG_LEVEL", previous.c_str(), 1);
	else
		unsetenv("TALVENOR_LOG_LEVEL");
}

TEST(HostApplication, RunTheCollectionEditorAlgorithmWithoutOutput)
{
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string original = (folder.path() / "liver.tvf").string();
	saveTetrahedronCollection(original);
	// No --output is given, and the run must still succeed. This differs from the collection file
	// algorithm, which ExportFailuresSayWhatIsWrong expects to be refused when it has an input but
	// no file to write.
	RunResult run = runTalvenor("run \"Anatomy;Anatomical Structures\" --input " + original + " --plugins " + std::string(TALVENOR_PLUGIN_DIR));
	EXPECT_EQ(run.exitCode, 0) << run.output;

	run = runTalvenor("list --plugins " + std::string(TALVENOR_PLUGIN_DIR));
	EXPECT_NE(run.output.find("Anatomy;Anatomical Structures"), std::string::npos) << run.output;
}
