// What the host application refuses before anything runs, and the exit status that tells a
// refused command line (2) from a run that failed (1): outputs named for a format they would not
// be written in, outputs that would replace an input, values outside their parameter's range,
// reading algorithms pointed at a file that is not there; and the run that keeps no outputs says
// so.
#include "CommandLineTestSupport.h"

#include "tests/support/CommandOutput.h"
#include "tests/support/Files.h"
#include "tests/support/HandMadeZip.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"

#include "host/core/DataList.h"
#include "host/core/Filesystem.h"
#include "host/core/OwningDataList.h"
#include "host/core/String.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace PluginTest;

namespace {

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

// A collection of one structure holding one triangle, saved as a data file.
void saveTriangleCollection(const std::string& path, const std::string& identifier = "L1")
{
	TestSupport::registerPersistence();
	Talvenor::GenericASC collection;
	auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>(identifier);
	structure->meshes().set("body", TestSupport::triangle());
	collection.addAnatomicalStructure(std::move(structure));
	Talvenor::DataList list;
	list.add(&collection);
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(path, nullptr, list));
}

class CommandLineChecks : public ::testing::Test
{
protected:
	void SetUp() override
	{
		saveTriangleCollection(spine);
		original = TestSupport::fileBytes(spine);
		ASSERT_FALSE(original.empty());
	}

	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string root = folder.path().string() + "/";
	const std::string spine = root + "spine.tvf";
	std::string original;
};

}

// Each output is written in the format its extension names, or refused before the inputs are
// even loaded, naming the extensions it takes; nothing is written under the refused name.
TEST_F(CommandLineChecks, OutputsNamedForAnotherFormatAreRefused)
{
	const std::string dataFile = "the outputs are written to a data file (.tvf), or one image set to a NIfTI file (.nii or .nii.gz)";
	struct Case
	{
		std::string arguments;
		std::string output;
		std::string message;
	};
	const std::string clear = "run \"Anatomy;Clear Structures\" --input " + spine + kAnatomyPlugins + " --output ";
	const Case cases[] = {
		{clear, root + "out.zip", dataFile + "; files ending in .zip are written by 'IO;Anatomy;ASC File', run with --input on the data file"},
		{clear, root + "out.stl", dataFile + "\n"},
		{clear, root + "out.txt", dataFile},
		{clear, root + "out.png", dataFile},
		{clear, root + "out", dataFile},
		{clear, root + "out.tvf.bak", dataFile},
		// Refused before a missing input is looked for.
		{"run \"Anatomy;Clear Structures\" --input " + root + "missing.tvf" + kAnatomyPlugins + " --output ", root + "out.zip", dataFile},
		// A reading file algorithm hands out data as any run does.
		{"run \"IO;Anatomy;ASC File\" --param location=" + spine + kAnatomyPlugins + " --output ", root + "out.zip", dataFile},
		// A writing one writes its own formats.
		{"run \"IO;Anatomy;ASC File\" --input " + spine + kAnatomyPlugins + " --output ", root + "out.nii",
			"'IO;Anatomy;ASC File' writes files ending in .zip or .tvf"},
		{"show " + spine + kAnatomyPlugins + " --output ", root + "spine.jpg", "show writes PNG pictures; give --output FILE.png"},
		{"show " + spine + kAnatomyPlugins + " --output ", root + "spine", "show writes PNG pictures"},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments + c.output);
		EXPECT_EQ(run.exitCode, 2) << c.arguments << c.output << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, "talvenor: cannot write '" + c.output + "': " + c.message)) << c.arguments << c.output << "\n" << run.output;
		EXPECT_FALSE(contains(run.output, "cannot load")) << c.arguments << c.output << "\n" << run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(c.output).exists()) << c.output;
	}

	// Extensions compare without case.
	const RunResult upper = runTalvenor(clear + root + "OUT.TVF");
	ASSERT_EQ(upper.exitCode, 0) << upper.output;
	EXPECT_TRUE(Talvenor::TalvenorFile::loadFromFile(root + "OUT.TVF"));
}

// An output that is one of the files the run reads is refused by file identity, whatever path
// names it, and the input stays as it was.
TEST_F(CommandLineChecks, AnOutputThatIsAnInputIsRefused)
{
	Talvenor::Filesystem::createDirectories(folder.path() / "sub");
	std::filesystem::create_symlink(spine, root + "link.tvf");
	std::filesystem::create_symlink(spine, root + "picture.png");
	std::filesystem::create_hard_link(spine, root + "hard.tvf");
	struct Case
	{
		std::string arguments;
		std::string output;
		std::string input;
	};
	const std::string convert = "run \"IO;Anatomy;ASC File\" --input " + spine + " --output ";
	const Case cases[] = {
		{convert, spine, spine},
		{convert, root + "sub/../spine.tvf", spine},
		{convert, root + "./spine.tvf", spine},
		{convert, root + "link.tvf", spine},
		{convert, root + "hard.tvf", spine},
		{"run \"Anatomy;Clear Structures\" --input " + spine + " --output ", root + "link.tvf", spine},
		{"run \"IO;Anatomy;ASC File\" --param location=" + spine + " --output ", root + "hard.tvf", spine},
		{"show " + spine + " --output ", root + "picture.png", spine},
		{"show " + root + "link.tvf --output ", root + "sub/../picture.png", root + "link.tvf"},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments + c.output + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 2) << c.arguments << c.output << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, "talvenor: cannot write '" + c.output + "': it is the input file '" + c.input + "'"))
			<< c.arguments << c.output << "\n" << run.output;
		EXPECT_FALSE(contains(run.output, "status")) << "nothing ran\n" << run.output;
		EXPECT_EQ(TestSupport::fileBytes(spine), original) << c.arguments << c.output;
	}

	// Another file is written as before.
	const RunResult copy = runTalvenor(convert + root + "copy.tvf" + kAnatomyPlugins);
	EXPECT_EQ(copy.exitCode, 0) << copy.output;
	EXPECT_TRUE(Talvenor::TalvenorFile::loadFromFile(root + "copy.tvf"));
}

// A run whose outputs are not written says so, and how to keep them; it still succeeds.
TEST(CommandLineOutputs, ARunWithoutOutputSaysThatNothingWasWritten)
{
	const std::string said = "talvenor: nothing was written; give --output FILE.tvf to keep the outputs\n";
	const RunResult dropped = runTalvenor("run Test.MakePoints" + kTestRunPlugins);
	EXPECT_EQ(dropped.exitCode, 0) << dropped.output;
	EXPECT_TRUE(contains(dropped.output, said)) << dropped.output;

	// An algorithm that hands out nothing works on its inputs in place: they are what is dropped.
	Talvenor::Filesystem::TemporaryDirectory folder;
	const std::string spine = (folder.path() / "spine.tvf").string();
	ASSERT_EQ(runTalvenor("run \"IO;Anatomy;ASC File\" --param location=" + std::string(TALVENOR_SOURCE_DIR) + "/examples/spine.zip --output " + spine +
						  kAnatomyPlugins).exitCode,
		0);
	const RunResult cleared = runTalvenor("run \"Anatomy;Clear Structures\" --input " + spine + kAnatomyPlugins);
	EXPECT_EQ(cleared.exitCode, 0) << cleared.output;
	EXPECT_TRUE(contains(cleared.output, "talvenor: nothing was written; give --output FILE.tvf to keep the inputs as the run left them\n"))
		<< cleared.output;

	const RunResult kept = runTalvenor("run Test.MakePoints --output " + (folder.path() / "points.tvf").string() + kTestRunPlugins);
	EXPECT_EQ(kept.exitCode, 0) << kept.output;
	EXPECT_FALSE(contains(kept.output, "not written")) << kept.output;
}

// A number outside the range its parameter states, or not finite (also as a component of a
// colour), is refused like a choice out of range; the edges of the range are taken.
TEST_F(CommandLineChecks, ValuesOutsideTheirRangeAreRefused)
{
	saveTriangleCollection(root + "other.tvf", "L2");
	const std::string compare = "run \"Anatomy;Visually Compare Anatomical Structures\" --input " + spine + " --input " + root + "other.tvf --output " +
								root + "compared.tvf" + kAnatomyPlugins;
	ASSERT_EQ(runTalvenor("run Test.MakePoints --output " + root + "points.tvf" + kTestRunPlugins).exitCode, 0);
	const std::string scale = "run Test.ScalePoints --input " + root + "points.tvf --output " + root + "scaled.tvf" + kTestRunPlugins;
	struct Case
	{
		std::string arguments;
		std::string value;
		std::string expected;  // empty: taken
	};
	const std::string blending = "a number, 0.0 to 1.0";
	const std::string factor = "a number, 0 to 10";
	const Case cases[] = {
		{compare, "blending=2", blending},
		{compare, "blending=-0.5", blending},
		{compare, "blending=nan", blending},
		{compare, "blending=inf", blending},
		{compare, "firstColor=nan inf -1 1e308", "4 numbers"},
		{compare, "secondColor=0 0 1 inf", "4 numbers"},
		{scale, "factor=10.5", factor},
		{scale, "factor=-inf", factor},
		{compare, "blending=1", ""},
		{compare, "blending=0", ""},
		{compare, "firstColor=0 1 0 1", ""},
		{scale, "factor=10", ""},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments + " --param \"" + c.value + "\"");
		const auto eq = c.value.find('=');
		const std::string refusal =
			"parameter '" + c.value.substr(0, eq) + "' does not take the value '" + c.value.substr(eq + 1) + "'; expected " + c.expected + "\n";
		EXPECT_EQ(run.exitCode, c.expected.empty() ? 0 : 2) << c.value << "\n" << run.output;
		if (!c.expected.empty())
		{
			EXPECT_TRUE(contains(run.output, refusal)) << c.value << "\n" << run.output;
		}
	}
}

// A shape model without modes is refused before the run, as its parameter's range says.
TEST_F(CommandLineChecks, AShapeModelWithoutModesIsRefused)
{
	Talvenor::Filesystem::createDirectories(folder.path() / "shapes");
	for (int i = 0; i < 3; ++i)
		saveTriangleCollection(root + "shapes/shape_" + std::to_string(i) + ".tvf");
	for (const char* modes : {"0", "-1"})
	{
		const std::string model = root + "model.tvf";
		const RunResult run = runTalvenor("run \"Anatomy;Generate Linear Shape model\" --input " + spine + " --param inputDirectory=" + root +
										  "shapes --param numPCAValues=" + modes + " --output " + model + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 2) << modes << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, "talvenor: parameter 'numPCAValues' does not take the value '" + std::string(modes) + "'; expected a whole number, 1 or more\n"))
			<< run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(model).exists()) << modes;
	}
}

// Every refusal of the command line itself exits 2; a run that fails exits 1; --help says which
// is which.
TEST_F(CommandLineChecks, RefusedCommandLinesAndFailedRunsExitDifferently)
{
	const RunResult help = runTalvenor("--help");
	EXPECT_EQ(help.exitCode, 0);
	for (const char* part : {"exit status:\n", "\n  0                             done\n", "\n  1                             the run failed",
			 "\n  2                             the command line was refused"})
		EXPECT_TRUE(contains(help.output, part)) << part << "\n" << help.output;

	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	const std::string out = " --output " + root + "out.tvf";
	const Case cases[] = {
		{"frobnicate" + kTestRunPlugins, 2, "unknown command 'frobnicate'"},
		{"run Test.MakePoints --frobnicate" + kTestRunPlugins, 2, "unknown option '--frobnicate'"},
		{"run Test.Nothing" + kTestRunPlugins, 2, "unknown algorithm 'Test.Nothing'"},
		{"describe Test.Nothing" + kTestRunPlugins, 2, "unknown algorithm 'Test.Nothing'"},
		{"run Test.MakePoints --param colour=red" + kTestRunPlugins, 2, "has no parameter 'colour'"},
		{"run Test.MakePoints --param axis=w" + kTestRunPlugins, 2, "does not take the value 'w'"},
		{"run \"IO;Anatomy;ASC File\" --input " + spine + kAnatomyPlugins, 2, "writes a file: give it with --output FILE"},
		{"run \"IO;Anatomy;ASC File\"" + out + kAnatomyPlugins, 2, "reads a file: give it with --param location=FILE"},
		{"run Test.MakePoints --output " + root + "out.zip" + kTestRunPlugins, 2, "cannot write '" + root + "out.zip'"},
		{"run \"IO;Anatomy;ASC File\" --input " + spine + " --output " + spine + kAnatomyPlugins, 2, "it is the input file"},
		{"run Test.ScalePoints --input " + root + "missing.tvf" + out + kTestRunPlugins, 1, "file not found"},
		{"run Test.MakePoints --param count=-1" + out + kTestRunPlugins, 1, "failed with status 1"},
		{"run Test.MakePoints --output " + root + "no/such/out.tvf" + kTestRunPlugins, 1, "the folder '" + root + "no/such' does not exist"},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, c.message)) << c.arguments << "\n" << run.output;
	}
}

// A reading file algorithm's location is checked before the run, with the words an --input gets.
TEST_F(CommandLineChecks, AReadingAlgorithmsLocationIsCheckedLikeAnInput)
{
	struct Case
	{
		std::string location;
		std::string cause;
	};
	const Case cases[] = {
		{root + "nonexist.zip", "file not found"},
		{root, "not a file"},
		{"-", "file not found"},
	};
	for (const Case& c : cases)
	{
		const std::string given = "run \"IO;Anatomy;ASC File\" --param location=" + c.location + " --output " + root + "o.tvf" + kAnatomyPlugins;
		const RunResult run = runTalvenor(given);
		EXPECT_EQ(run.exitCode, 1) << given << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, "talvenor: cannot load '" + c.location + "': " + c.cause + "\n")) << given << "\n" << run.output;
		EXPECT_FALSE(contains(run.output, "failed with status")) << given << "\n" << run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(root + "o.tvf").exists());

		const std::string asInput = "run \"IO;Anatomy;ASC File\" --input " + c.location + " --output " + root + "o.tvf" + kAnatomyPlugins;
		EXPECT_TRUE(contains(runTalvenor(asInput).output, "talvenor: cannot load '" + c.location + "': " + c.cause + "\n")) << "the same words";
	}
}

namespace {

// An image set of 8 x 8 x 8 voxels of 1 mm about the origin, as a NIfTI file.
void writeVolume(const std::string& path)
{
	auto image = std::make_shared<Talvenor::SharedImage>(Talvenor::ImageDescriptor(Talvenor::PixelShort, 8, 8, 8));
	image->setSpacing({1.0, 1.0, 1.0}, true);
	Talvenor::SharedImageSet images(image);
	Talvenor::NiftiIoAlgorithm writer(&images);
	writer.setLocation(path);
	writer.compute();
	ASSERT_EQ(writer.status(), Talvenor::Algorithm::Success);
}

// A collection "vertebrae" of one structure L3 holding a sphere of radius 2 mm about the origin.
void saveVertebrae(const std::string& path)
{
	TestSupport::registerPersistence();
	Talvenor::GenericASC collection;
	collection.setName("vertebrae");
	auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>("L3");
	structure->meshes().set("body", TestSupport::sphere(Eigen::Vector3d::Zero(), 2.0, 6, 8));
	collection.addAnatomicalStructure(std::move(structure));
	Talvenor::DataList list;
	list.add(&collection);
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(path, nullptr, list));
}

// The number of times the part occurs in the text.
int occurrences(const std::string& text, const std::string& part)
{
	int count = 0;
	for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
		++count;
	return count;
}

}

// What a NIfTI file cannot hold of an image set is said with the objects it leaves out: a mask
// attached to the images by masking is named, with the data file that keeps it.
TEST_F(CommandLineChecks, ANiftiOutputSaysThatItLeavesTheMaskOut)
{
	writeVolume(root + "L3.nii");
	saveVertebrae(root + "vertebrae.tvf");
	const std::string mask = "run \"Anatomy;Mask Anatomical Structure\" --input " + root + "L3.nii --input " + root +
							 "vertebrae.tvf --param identifier=L3" + kAnatomyPlugins + " --output ";
	const RunResult nifti = runTalvenor(mask + root + "m.nii");
	EXPECT_EQ(nifti.exitCode, 0) << nifti.output;
	EXPECT_TRUE(contains(nifti.output, "talvenor: '" + root +
										   "m.nii' holds the images of the image set 'L3' only; not written: the mask of its image, collection "
										   "'vertebrae' (a data file, .tvf, keeps them)\n"))
		<< nifti.output;

	// The data file keeps it, and says nothing.
	const RunResult kept = runTalvenor(mask + root + "m.tvf");
	EXPECT_EQ(kept.exitCode, 0) << kept.output;
	EXPECT_FALSE(contains(kept.output, "not written")) << kept.output;
	const auto contents = Talvenor::TalvenorFile::loadFromFile(root + "m.tvf");
	ASSERT_TRUE(contents);
	const Talvenor::SharedImageSet* masked = nullptr;
	for (int i = 0; i < contents->data.size(); ++i)
		if (auto* set = dynamic_cast<const Talvenor::SharedImageSet*>(contents->data[i]))
			masked = set;
	ASSERT_NE(masked, nullptr);
	EXPECT_TRUE(masked->mask(0));
}

// Each command takes its own options: one it does not take, one given twice where only one
// counts, and one without its value are refused before anything runs, by name. Unknown names say
// where the names are listed.
TEST_F(CommandLineChecks, OptionsACommandDoesNotTakeAreRefused)
{
	const std::string picture = root + "p.png";
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string message;
	};
	const Case cases[] = {
		{"show " + spine + " --input " + spine + " --output " + picture + kAnatomyPlugins, 2, "talvenor: show does not take --input; usage: " + kProgramAsRun + " show FILE"},
		{"show " + spine + " --param a=b --output " + picture + kAnatomyPlugins, 2, "talvenor: show does not take --param;"},
		{"show " + spine + " --no-gpu --output " + picture + kAnatomyPlugins, 2, "talvenor: show does not take --no-gpu;"},
		{"list --output " + picture + kAnatomyPlugins, 2, "talvenor: list does not take --output; usage: " + kProgramAsRun + " list [--plugins DIR] [--verbose]\n"},
		{"list --input " + spine + kAnatomyPlugins, 2, "talvenor: list does not take --input;"},
		{"run \"Anatomy;Clear Structures\" --input " + spine + " --focus L2" + kAnatomyPlugins, 2,
			"talvenor: 'Anatomy;Clear Structures' works on no structure in focus; it does not take --focus\n"},
		{"run \"Anatomy;Clear Structures\" --input " + spine + " --size 10x10" + kAnatomyPlugins, 2, "talvenor: run does not take --size;"},
		{"describe \"Anatomy;Clear Structures\" --output " + picture + kAnatomyPlugins, 2, "talvenor: describe does not take --output;"},
		{"describe \"Anatomy;Clear Structures\" --view slice" + kAnatomyPlugins, 2, "talvenor: describe does not take --view;"},
		{"show " + spine + " --view --output " + picture + kAnatomyPlugins, 2, "talvenor: --view needs a value; '--output' after it is an option\n"},
		{"show " + spine + " --output --view slice" + kAnatomyPlugins, 2, "talvenor: --output needs a value; '--view' after it is an option\n"},
		{"run \"Anatomy;Clear Structures\" --input --verbose" + kAnatomyPlugins, 2, "talvenor: --input needs a value; '--verbose' after it is an option\n"},
		{"show " + spine + " --output " + picture + " --output " + root + "q.png" + kAnatomyPlugins, 2, "talvenor: --output is given more than once\n"},
		{"show " + spine + " --output \"\"" + kAnatomyPlugins, 2, "talvenor: --output needs a value; the one given is empty\n"},
		{"run \"Anatomy;Clear Structures\" --input " + spine + " --output \"\"" + kAnatomyPlugins, 2,
			"talvenor: --output needs a value; the one given is empty\n"},
		{"show " + spine + " --focus \"\" --output " + picture + kAnatomyPlugins, 2, "talvenor: --focus needs a value; the one given is empty\n"},
		{"run Test.Nothing" + kTestRunPlugins, 2, "talvenor: unknown algorithm 'Test.Nothing'; '" + kProgramAsRun + " list' lists every algorithm by id and menu path\n"},
		{"describe Test.Nothing" + kTestRunPlugins, 2, "'" + kProgramAsRun + " list' lists every algorithm"},
		{"run Test.MakePoints --param colour=red" + kTestRunPlugins, 2,
			"talvenor: 'Testing;Make Points' has no parameter 'colour'; '" + kProgramAsRun + " describe Test.MakePoints' lists its parameters\n"},
		// What each command takes is still taken.
		{"run \"Anatomy;Clear Structures\" --input " + spine + " --no-gpu --verbose --output " + root + "c.tvf" + kAnatomyPlugins, 0, ""},
		{"describe \"Anatomy;Clear Structures\" --input " + spine + " --verbose" + kAnatomyPlugins, 0, ""},
		{"list --verbose" + kTestRunPlugins, 0, ""},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments);
		EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, c.message)) << c.arguments << "\n" << run.output;
		if (c.exitCode == 2)
		{
			EXPECT_FALSE(contains(run.output, ": status ")) << "nothing ran: " << c.arguments << "\n" << run.output;
			EXPECT_EQ(occurrences(run.output, "talvenor: "), 1) << "one message: " << c.arguments << "\n" << run.output;
			// The cause, and at most one line more (the synopsis, or where the usage is): never the
			// whole usage below it.
			EXPECT_LE(occurrences(run.output, "\n"), 2) << c.arguments << "\n" << run.output;
			EXPECT_FALSE(contains(run.output, "commands:\n")) << c.arguments << "\n" << run.output;
		}
	}
	EXPECT_FALSE(Talvenor::Filesystem::Path(picture).exists());
	EXPECT_FALSE(Talvenor::Filesystem::Path(root + "q.png").exists());
	// Where the usage is, in the line after the cause.
	for (const std::string& arguments : {"show " + spine + " --output " + picture + " --output " + root + "q.png", std::string("frobnicate")})
	{
		const RunResult run = runTalvenor(arguments + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 2) << run.output;
		EXPECT_TRUE(contains(run.output, "\nsee '" + kProgramAsRun + " --help' for the commands and their options\n")) << arguments << "\n" << run.output;
	}

	// --help says what a run without --output does, which is to run and say that nothing was kept.
	const RunResult help = runTalvenor("--help");
	const std::string words = std::regex_replace(help.output, std::regex("\\s+"), " ");
	EXPECT_TRUE(contains(words, "any other run without --output writes nothing and says so")) << help.output;
	EXPECT_TRUE(contains(words, "a missing --output where it is needed (show, a file algorithm that writes)")) << help.output;
	const RunResult withoutOutput = runTalvenor("run \"Anatomy;Clear Structures\" --input " + spine + kAnatomyPlugins);
	EXPECT_EQ(withoutOutput.exitCode, 0) << withoutOutput.output;
}

// Messages name what the user gave, once, with the cause.
TEST_F(CommandLineChecks, MessagesNameWhatWasGivenOnceWithTheCause)
{
	const std::string sample = std::string(TALVENOR_SOURCE_DIR) + "/examples/spine.zip";
	const std::string convert = "run \"IO;Anatomy;ASC File\" --output " + root + "out.tvf" + kAnatomyPlugins + " --param location=";

	// A plug-in folder that is a file.
	const RunResult file = runTalvenor("list --plugins " + spine);
	EXPECT_EQ(file.exitCode, 1) << file.output;
	EXPECT_TRUE(contains(file.output, "talvenor: plug-in folder '" + spine + "' is a file, not a folder")) << file.output;

	// A truncated archive is no zip archive, said once.
	TestSupport::writeBytes(root + "cut.zip", TestSupport::fileBytes(sample).substr(0, 2000));
	const RunResult cut = runTalvenor(convert + root + "cut.zip");
	EXPECT_EQ(cut.exitCode, 1) << cut.output;
	EXPECT_EQ(occurrences(cut.output, "Not a zip archive"), 1) << cut.output;

	// An entry that the file size limit stops is named in the archive, with the system's reason.
	// The import writes out only the images, the 608 bytes of L3's here: the limit is one block
	// of 512 bytes (the shell's unit).
	Talvenor::Filesystem::createDirectories(folder.path() / "tmp");
	const RunResult limited = TestSupport::runCommand("env -u TALVENOR_LOG_LEVEL TMPDIR=" + root + "tmp sh -c 'ulimit -f 1; " +
													  std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor " + convert + sample + "'");
	EXPECT_EQ(limited.exitCode, 1) << limited.output;
	EXPECT_TRUE(contains(limited.output, "Cannot extract 'L3/Talvenor.Spine.Vertebra.Body.nii' from the zip archive '" + sample +
											 "': its bytes cannot be written: " + std::strerror(EFBIG)))
		<< limited.output;
	EXPECT_TRUE(TestSupport::namesIn(root + "tmp").empty()) << "the extraction is removed";

	// Entries of an archive are named as such, not by where they were extracted to.
	const std::string unread = root + "unread.zip";
	TestSupport::writeBytes(unread,
		TestSupport::buildArchive({
			{"metadata.json", R"({"version": "1.0", "name": "One", "serializationID": "talvenor.GenericASC", "asOrder": ["S"]})"},
			{"S/metadata.json", R"({"matrixToWorld": [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0], )"
								R"("serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": "S"}}})"},
			{"S/notes.txt", "x"},
			{"S/body.stl", "not an STL file"},
		}));
	const RunResult named = runTalvenor(convert + unread);
	EXPECT_EQ(named.exitCode, 1) << named.output;
	EXPECT_TRUE(contains(named.output, "Skipping a file that the import does not read: 'S/notes.txt' of '" + unread + "'\n")) << named.output;
	EXPECT_TRUE(contains(named.output, "Issue reading mesh: 'S/body.stl' of '" + unread + "'\n")) << named.output;
	EXPECT_TRUE(contains(named.output, "'S/body.stl' of '" + unread + "': ")) << "the reader's own message\n" << named.output;
	EXPECT_FALSE(contains(named.output, "talvenor-zip-import-")) << named.output;

	// A shape model made from a folder of archives says what it reads and what it found.
	Talvenor::Filesystem::createDirectories(folder.path() / "zips" / "older");
	for (const char* name : {"a.zip", "b.zip"})
		TestSupport::writeBytes(root + "zips/" + name, TestSupport::fileBytes(sample));
	const RunResult shapes = runTalvenor("run \"Anatomy;Generate Linear Shape model\" --input " + spine + " --param inputDirectory=" + root +
										 "zips --output " + root + "model.tvf" + kAnatomyPlugins);
	EXPECT_EQ(shapes.exitCode, 1) << shapes.output;
	EXPECT_TRUE(contains(shapes.output, "No files found in input directory: '" + root +
											"zips': the shape model is made from data files (.tvf), and the folder holds 2 files ending in .zip and 1 folder; "
											"'IO;Anatomy;ASC File' converts a zip archive into a data file\n"))
		<< shapes.output;

	// Numbers that cannot be used are said as given, with the reason, before the run.
	writeVolume(root + "L3.nii");
	saveVertebrae(root + "vertebrae.tvf");
	struct Case
	{
		std::string arguments;
		std::string message;
	};
	const Case cases[] = {
		{"run \"Anatomy;Mask Anatomical Structure\" --input " + root + "L3.nii --input " + root + "vertebrae.tvf --param threshold=1e308 --output " + root +
				"masked.tvf",
			"talvenor: threshold=1e+308 grows 'L3' ("},
	};
	for (const Case& c : cases)
	{
		const RunResult run = runTalvenor(c.arguments + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 2) << c.arguments << "\n" << run.output;
		EXPECT_TRUE(contains(run.output, c.message)) << c.arguments << "\n" << run.output;
		EXPECT_FALSE(contains(run.output, "resolution inf")) << run.output;
		EXPECT_FALSE(contains(run.output, "nan voxels")) << run.output;
	}
}

// A run that fails says what the user can change: a registration method by the name the user
// chose it by and what it needs, a picture of nothing is not drawn, and an archive that cannot be
// written names its entry rather than where the export staged it.
TEST_F(CommandLineChecks, FailuresSayWhatTheUserCanChange)
{
	// Two collections of one structure with a mesh and no keypoints.
	saveTriangleCollection(root + "fixed.tvf");
	const std::string registration = "run \"Anatomy;Anatomies Registration\" --no-gpu --input " + root + "fixed.tvf --input " + spine +
									 " --output " + root + "registered.tvf --param registrationMethod=";
	struct Method
	{
		std::string choice, name, planes;
	};
	for (const Method& m : {Method{"4", "Points Rigid Scaling", ""}, Method{"1", "Points + Planes", " (and takes the rotation from the planes under common keys)"}})
	{
		const RunResult run = runTalvenor(registration + m.choice + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_TRUE(contains(run.output, "Registering L1 with method Per-Anatomy Points and Planes failed: the method needs keypoints under keys common to "
										 "both structures" + m.planes + "; the fixed structure holds the keypoints none, the moving one none"))
			<< run.output;
		EXPECT_TRUE(contains(run.output, "Registration method Per-Anatomy Points and Planes failed, aborting. It is a step of the registrationMethod \"" +
										 m.name + "\".\n"))
			<< run.output;
	}

	// A collection without structures, alone and in focus in a set, draws nothing.
	TestSupport::registerPersistence();
	Talvenor::GenericASC none;
	none.setName("Nothing");
	Talvenor::DataList list;
	list.add(&none);
	ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(root + "none.tvf", nullptr, list));
	for (const char* view : {"", " --view slice"})
	{
		const RunResult run = runTalvenor("show " + root + "none.tvf" + view + " --output " + root + "none.png" + kAnatomyPlugins);
		EXPECT_EQ(run.exitCode, 1) << run.output;
		EXPECT_TRUE(contains(run.output, "talvenor: nothing to draw in '" + root + "none.tvf': the collection 'Nothing' holds no structures; no picture written\n"))
			<< run.output;
		EXPECT_FALSE(contains(run.output, "shown ")) << run.output;
		EXPECT_FALSE(Talvenor::Filesystem::Path(root + "none.png").exists());
	}

	// Mask Anatomical Structure without a structure to mask by lists the structures there are.
	writeVolume(root + "L3.nii");
	const RunResult mask = runTalvenor("run \"Anatomy;Mask Anatomical Structure\" --input " + root + "L3.nii --input " + spine +
									   " --param identifier=L9 --output " + root + "masked.tvf" + kAnatomyPlugins);
	EXPECT_EQ(mask.exitCode, 1) << mask.output;
	EXPECT_TRUE(contains(mask.output, "Could not find anatomical structure with given identifier: 'L9'; the collection's structures: 'L1'\n")) << mask.output;

	// The export stopped by the file size limit names the archive's entry.
	{
		TestSupport::registerPersistence();
		Talvenor::GenericASC large;
		auto structure = std::make_unique<Talvenor::GenericAnatomicalStructure>("L1");
		structure->meshes().set("body", TestSupport::sphere(Eigen::Vector3d::Zero(), 10.0, 30, 60));
		large.addAnatomicalStructure(std::move(structure));
		Talvenor::DataList items;
		items.add(&large);
		ASSERT_TRUE(Talvenor::TalvenorFile::saveToFile(root + "large.tvf", nullptr, items));
	}
	Talvenor::Filesystem::createDirectories(folder.path() / "tmp");
	const std::string archive = root + "large.zip";
	const RunResult limited = TestSupport::runCommand("env -u TALVENOR_LOG_LEVEL TMPDIR=" + root + "tmp sh -c 'ulimit -f 8; " +
													  std::string(TALVENOR_BINARY_DIR) + "/bin/talvenor run \"IO;Anatomy;ASC File\" --input " + root +
													  "large.tvf --output " + archive + kAnatomyPlugins + "'");
	EXPECT_EQ(limited.exitCode, 1) << limited.output;
	// The first file past the limit (the metadata, else the mesh) is named by its entry.
	EXPECT_TRUE(contains(limited.output, "the JSON file 'metadata.json' of '" + archive + "': " + std::strerror(EFBIG)) ||
				contains(limited.output, "'L1/body.stl' of '" + archive + "': " + std::strerror(EFBIG)))
		<< limited.output;
	EXPECT_FALSE(contains(limited.output, "talvenor-zip-export-")) << limited.output;
	EXPECT_FALSE(Talvenor::Filesystem::Path(archive).exists());
}

// A mesh file that the import cannot keep, because another file of the folder gives its key, is
// named with the file kept; the run goes on and succeeds with the one kept.
TEST_F(CommandLineChecks, AZipImportNamesTheMeshFileItLeavesOut)
{
	const std::string identity = "[1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]";
	const auto stl = [](int facets) {
		std::string text = "solid s\n";
		for (int f = 0; f < facets; ++f)
			text += "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\n";
		return text + "endsolid s\n";
	};
	const std::string archive = root + "clash.zip";
	TestSupport::writeBytes(archive,
		TestSupport::buildArchive({
			{"metadata.json", R"({"version": "1.0", "serializationID": "talvenor.GenericASC", "asOrder": ["L1"]})"},
			{"L1/metadata.json", R"({"matrixToWorld": )" + identity +
									R"(, "serializationID": "talvenor.GenericAnatomicalStructure", "Configuration": {"parameters": {"identifier": "L1"}}})"},
			{"L1/Talvenor.Spine.Vertebra.Body.stl", stl(1)},
			{"L1/Talvenor.Spine.Vertebra.Body.STL", stl(2)},
		}));
	const RunResult run = runTalvenor("run \"IO;Anatomy;ASC File\" --param location=" + archive + " --output " + root + "clash.tvf" + kAnatomyPlugins);
	EXPECT_EQ(run.exitCode, 0) << run.output;
	EXPECT_TRUE(contains(run.output, "Leaving out 'L1/Talvenor.Spine.Vertebra.Body.STL' of '" + archive + "': 'L1/Talvenor.Spine.Vertebra.Body.stl' of '" +
										 archive + "' gives the same mesh key \"Talvenor.Spine.Vertebra.Body\" and is read instead\n"))
		<< run.output;

	TestSupport::registerPersistence();
	const auto contents = Talvenor::TalvenorFile::loadFromFile(root + "clash.tvf");
	ASSERT_TRUE(contents);
	ASSERT_EQ(contents->data.size(), 1);
	const auto* collection = dynamic_cast<const Talvenor::AnatomicalStructureCollection*>(contents->data[0]);
	ASSERT_NE(collection, nullptr);
	const Talvenor::AnatomicalStructure* l1 = collection->anatomicalStructureByIdentifier("L1");
	ASSERT_NE(l1, nullptr);
	ASSERT_TRUE(l1->meshes().has("Talvenor.Spine.Vertebra.Body"));
	EXPECT_EQ(l1->meshes()["Talvenor.Spine.Vertebra.Body"].value()->numberOfFaces(), 1);
}

// The parameters that a run takes only within a range say so in describe, and a value outside it
// is refused before anything runs (exit 2), a negative smoothing as much as a grid spacing of 0;
// the lower edge of a range that holds it is taken.
TEST_F(CommandLineChecks, DescribeStatesTheRangesThatTheRunTakes)
{
	writeVolume(root + "L3.nii");
	saveVertebrae(root + "vertebrae.tvf");
	const std::string smooth = "\"Anatomy;Smooth Meshes\" --input " + root + "vertebrae.tvf";
	const std::string warp = "\"Anatomy;Apply Anatomies Deformation\" --input " + root + "vertebrae.tvf --input " + root + "vertebrae.tvf --input " + root +
							 "L3.nii";
	const std::string registration = "\"Anatomy;Anatomies Registration\" --input " + root + "vertebrae.tvf --input " + root + "vertebrae.tvf --input " +
									 root + "L3.nii --input " + root + "L3.nii";
	const std::string positive = "more than 0";
	struct Case
	{
		std::string algorithm;
		std::string parameter;
		std::string range;
		std::vector<std::string> refused;
		std::string taken;  // the lower edge, where it belongs to the range
	};
	const Case cases[] = {
		{smooth, "smoothing", "0 to 1000", {"-1", "1001"}, "0"},
		{smooth, "resolution", "more than 0, within single precision", {"0", "-1", "1e300", "1e-50"}, ""},
		{warp, "resolution", positive, {"0", "-0.5"}, ""},
		{warp, "approximateVerticesPerMesh", "0 or more", {"-1"}, "0"},
		{registration, "deformationFieldResolution", positive, {"0", "-4"}, ""},
	};
	std::map<std::string, std::string> described;
	for (const std::string& algorithm : {smooth, warp, registration})
	{
		const RunResult run = runTalvenor("describe " + algorithm + kAnatomyPlugins);
		ASSERT_EQ(run.exitCode, 0) << run.output;
		described[algorithm] = run.output;
	}
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.algorithm + " " + c.parameter);
		const std::string& text = described[c.algorithm];
		const auto at = text.find("\n  " + c.parameter + ": ");
		ASSERT_NE(at, std::string::npos) << text;
		const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
		EXPECT_TRUE(contains(line, ", range " + c.range)) << line;
		EXPECT_FALSE(contains(line, "any value")) << line;

		for (const std::string& value : c.refused)
		{
			const RunResult run = runTalvenor("run " + c.algorithm + " --no-gpu --param " + c.parameter + "=" + value + " --output " + root + "out.tvf" + kAnatomyPlugins);
			EXPECT_EQ(run.exitCode, 2) << value << "\n" << run.output;
			EXPECT_TRUE(contains(run.output, "talvenor: parameter '" + c.parameter + "' does not take the value '" + value + "'; expected a ")) << run.output;
			EXPECT_TRUE(contains(run.output, ", " + c.range + "\n")) << run.output;
			EXPECT_FALSE(contains(run.output, ": status ")) << "nothing ran\n" << run.output;
			EXPECT_FALSE(Talvenor::Filesystem::Path(root + "out.tvf").exists());
		}
		if (c.taken.empty())
			continue;
		const RunResult taken = runTalvenor("run " + c.algorithm + " --no-gpu --param " + c.parameter + "=" + c.taken + " --output " + root + "out.tvf" + kAnatomyPlugins);
		EXPECT_EQ(taken.exitCode, 0) << c.taken << "\n" << taken.output;
		std::remove((root + "out.tvf").c_str());
	}
}
