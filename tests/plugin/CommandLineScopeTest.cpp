// A run does what its command line says and nothing beside it: it writes the file --output names
// and no other, never an input; an algorithm takes every input it is given, or the run is
// refused; a parameter holds one value; and a value within its range that asks more of the inputs
// than the algorithm takes is refused before the run, as `describe` states.
#include "CommandLineTestSupport.h"

#include "tests/support/Files.h"
#include "tests/support/PersistenceRegistration.h"
#include "tests/support/TestMeshes.h"

#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "deformation/ApplyASCDeformation.h"
#include "model/AnatomicalStructureDeformation.h"
#include "plugin/AnatomyPluginFactory.h"
#include "toolbox/MeshSmoothing.h"

#include "host/core/AlgorithmFactory.h"
#include "host/core/Filesystem.h"
#include "host/core/IoAlgorithm.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/NiftiIoAlgorithm.h"
#include "host/io/TalvenorFile.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace PluginTest;

namespace ScopeTest {

using namespace Talvenor;

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

std::string quoted(const std::string& text)
{
	return "\"" + text + "\"";
}

int occurrences(const std::string& text, const std::string& part)
{
	int count = 0;
	for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
		++count;
	return count;
}

bool save(const std::string& path, Data& data)
{
	DataList list;
	list.add(&data);
	return TalvenorFile::saveToFile(path, nullptr, list);
}

// One structure "Ball" holding a sphere (of radius 5 mm unless given) as its mesh "solid".
std::unique_ptr<GenericASC> ball(double radius = 5.0)
{
	auto collection = std::make_unique<GenericASC>();
	collection->setName("ball");
	auto structure = std::make_unique<GenericAnatomicalStructure>("Ball");
	structure->meshes().set("solid", TestSupport::sphere(Eigen::Vector3d(0, 0, 10), radius, 8, 16));
	collection->addAnatomicalStructure(std::move(structure));
	return collection;
}

// An image set of 7³ voxels of 73 mm: its box is 511 mm on every side, so that a deformation
// field of 1 mm over it holds 512³ voxels, the most a field holds.
std::unique_ptr<SharedImageSet> wideImage()
{
	ImageDescriptor d(PixelUByte, 7, 7, 7);
	d.setSpacing(Eigen::Vector3d::Constant(73.0), true);
	auto image = std::make_shared<SharedImage>(d);
	for (std::int64_t i = 0; i < d.numberOfPixels(); ++i)
		image->mem()->setElement(i, static_cast<double>(i % 3));
	auto set = std::make_unique<SharedImageSet>(image);
	set->setName("wide");
	return set;
}

class CommandLineScope : public ::testing::Test
{
protected:
	void SetUp() override { TestSupport::registerPersistence(); }

	std::string at(const std::string& name) const { return (folder.path() / name).string(); }

	// A run of the program with what it made, removed or changed in the test's folder.
	struct Outcome
	{
		RunResult run;
		std::vector<std::string> changed;
	};
	Outcome watched(const std::string& arguments) const
	{
		const auto before = TestSupport::folderState(folder.path().string());
		RunResult run = runTalvenor(arguments + kAnatomyPlugins);
		return {std::move(run), TestSupport::changedPaths(before, TestSupport::folderState(folder.path().string()))};
	}

	Talvenor::Filesystem::TemporaryDirectory folder;
};

std::string joined(const std::vector<std::string>& items)
{
	std::string text;
	for (const std::string& item : items)
		text += (text.empty() ? "" : ", ") + item;
	return text;
}

// The folder's states see every way a run could touch a file: one made, removed, written again in
// place, replaced by another of the same size and time, or written in a subfolder; a folder left
// alone compares equal.
TEST_F(CommandLineScope, TheFolderStateSeesEveryChange)
{
	std::filesystem::create_directory(at("sub"));
	for (const std::string name : {"a", "b", "c", "d", "sub/e"})
		TestSupport::writeBytes(at(name), "bytes of " + name);
	const auto before = TestSupport::folderState(folder.path().string());
	EXPECT_TRUE(TestSupport::changedPaths(before, TestSupport::folderState(folder.path().string())).empty());

	struct stat old{};
	ASSERT_EQ(::stat(at("c").c_str(), &old), 0);
	TestSupport::writeBytes(at("made"), "new");
	std::filesystem::remove(at("a"));
	TestSupport::writeBytes(at("b"), "bytes of b");
	// Another file with the same bytes and time takes the place of c.
	TestSupport::writeBytes(at("c.part"), "bytes of c");
	const timespec times[2] = {old.st_atim, old.st_mtim};
	ASSERT_EQ(::utimensat(AT_FDCWD, at("c.part").c_str(), times, 0), 0);
	std::filesystem::rename(at("c.part"), at("c"));
	TestSupport::writeBytes(at("sub/e"), "bytes of e, longer");
	EXPECT_EQ(TestSupport::changedPaths(before, TestSupport::folderState(folder.path().string())),
		(std::vector<std::string>{"a", "b", "c", "made", "sub/e"}));
}

// A file algorithm that writes writes where --output says and nowhere else: a location given as
// a parameter is refused by name, whatever it names (another file, an input, the output itself,
// a file not there yet), before anything is written. Without one the output is written, and a
// reading run writes only its output too. Every parameter of the plug-in that names a file or a
// folder is one of the table's.
TEST_F(CommandLineScope, ARunWritesOnlyWhereOutputSaysAndNeverAnInput)
{
	ASSERT_TRUE(save(at("in.tvf"), *ball()));
	std::filesystem::copy_file(kSample, at("victim.zip"));
	std::filesystem::create_directory(at("shapes"));
	ASSERT_TRUE(save(at("shapes/a.tvf"), *ball(4.0)));
	ASSERT_TRUE(save(at("shapes/b.tvf"), *ball(6.5)));

	const std::string ascFile = "run \"IO;Anatomy;ASC File\" ";
	const std::string refusal = "talvenor: 'IO;Anatomy;ASC File' writes the file that --output names; it does not take --param location=";
	const std::string shapes = "run \"Anatomy;Generate Linear Shape model\" --input " + at("in.tvf") + " --param numPCAValues=1 --param inputDirectory=" + at("shapes");
	struct Case
	{
		std::string arguments;
		int exitCode;
		std::string said;
		std::vector<std::string> written;
	};
	const std::vector<Case> cases = {
		{ascFile + "--input " + at("in.tvf") + " --param location=" + at("victim.zip") + " --output " + at("new.zip"), 2, refusal + at("victim.zip") + ":", {}},
		{ascFile + "--input " + at("in.tvf") + " --param location=" + at("in.tvf") + " --output " + at("new.zip"), 2, refusal + at("in.tvf") + ":", {}},
		{ascFile + "--input " + at("in.tvf") + " --param location=" + at("new.zip") + " --output " + at("new.zip"), 2, refusal + at("new.zip") + ":", {}},
		{ascFile + "--input " + at("in.tvf") + " --param location=" + at("fresh.zip") + " --output " + at("new.tvf"), 2, refusal + at("fresh.zip") + ":", {}},
		{ascFile + "--input " + at("in.tvf") + " --param location=" + at("victim.zip"), 2, refusal + at("victim.zip") + ":", {}},
		{ascFile + "--input " + at("in.tvf") + " --output " + at("in.tvf"), 2, "it is the input file", {}},
		{ascFile + "--input " + at("in.tvf") + " --output " + at("new.zip"), 0, "status 0", {"new.zip"}},
		{ascFile + "--param location=" + at("victim.zip") + " --output " + at("victim.zip"), 2, "it is the input file", {}},
		{ascFile + "--param location=" + at("victim.zip") + " --output " + at("read.tvf"), 0, "status 0", {"read.tvf"}},
		{shapes + " --output " + at("shapes/a.tvf"), 2, "talvenor: cannot write '" + at("shapes/a.tvf") + "': it is the file", {}},
		// Balls give a shape model nothing to learn: the run fails, and the folder it reads is as it was.
		{shapes + " --output " + at("model.tvf"), 1, "No mesh had enough registrations for a shape model", {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.arguments);
		const Outcome outcome = watched(c.arguments + " --no-gpu");
		EXPECT_EQ(outcome.run.exitCode, c.exitCode) << outcome.run.output;
		EXPECT_TRUE(contains(outcome.run.output, c.said)) << outcome.run.output;
		EXPECT_EQ(outcome.changed, c.written) << joined(outcome.changed);
		if (c.exitCode == 2)
		{
			EXPECT_FALSE(contains(outcome.run.output, ": status ")) << "refused before the run\n" << outcome.run.output;
		}
		for (const std::string& written : c.written)
			std::filesystem::remove(at(written));
	}

	// Which parameters name files or folders: those of a file algorithm's location and those an
	// editor opens as files or folders, on every combination of inputs the algorithms take.
	std::set<std::pair<std::string, std::string>> named;
	const AnatomyPlugin::AnatomyPluginFactory factory;
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
		for (const AlgorithmFactory::AcceptedInputs& accepted : descriptor.accepted)
		{
			const OwningDataList example = accepted.example();
			std::unique_ptr<Algorithm> algorithm;
			{
				// What an algorithm says of placeholders is no matter here.
				Log::Hold quiet;
				algorithm = descriptor.create(example.dataList());
				quiet.discard();
			}
			if (!algorithm)
				continue;
			for (const ParameterBase* parameter : algorithm->parameters())
			{
				const std::string type = parameter->attribute("type").value_or("");
				if ((dynamic_cast<const IoAlgorithm*>(algorithm.get()) && parameter->name() == "location") || type.find("File") != std::string::npos ||
					type.find("Directory") != std::string::npos)
					named.emplace(descriptor.guiName, parameter->name());
			}
		}
	EXPECT_EQ(named, (std::set<std::pair<std::string, std::string>>{{"IO;Anatomy;ASC File", "location"}, {"Anatomy;Generate Linear Shape model", "inputDirectory"}}));
}

// Every algorithm given one input more than the most it takes is refused before the run (exit 1,
// as for inputs that do not fit), naming what it takes, and writes nothing. Where the algorithm's
// own test lets the inputs pass (it would use some and leave the others out), the refusal says
// so; `describe` refuses such inputs alike.
TEST_F(CommandLineScope, InputsBeyondWhatAnAlgorithmTakesAreRefused)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	// A file of each kind of input that some algorithm takes, and the data as the program loads it.
	std::map<std::string, std::string> files;
	std::map<std::string, std::optional<TalvenorFile::Contents>> loaded;
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
		for (const AlgorithmFactory::AcceptedInputs& accepted : descriptor.accepted)
		{
			OwningDataList example = accepted.example();
			for (int i = 0; i < example.size(); ++i)
			{
				const std::string& kind = accepted.inputs[static_cast<std::size_t>(i)].kind;
				if (files.count(kind))
					continue;
				std::string name = kind + ".tvf";
				std::replace(name.begin(), name.end(), ' ', '-');
				ASSERT_TRUE(save(at(name), *example.dataList()[i])) << kind;
				files[kind] = at(name);
				loaded[kind] = TalvenorFile::loadFromFile(at(name));
				ASSERT_TRUE(loaded[kind] && loaded[kind]->data.size() == 1) << kind;
			}
		}
	ASSERT_GE(files.size(), 5u);

	int leftOut = 0;
	for (const AlgorithmFactory::Descriptor& descriptor : factory.algorithmDescriptors())
	{
		SCOPED_TRACE(descriptor.guiName);
		const auto largest = std::max_element(descriptor.accepted.begin(), descriptor.accepted.end(),
			[](const auto& a, const auto& b) { return a.inputs.size() < b.inputs.size(); });
		ASSERT_NE(largest, descriptor.accepted.end());
		std::vector<std::string> kinds;
		for (const AlgorithmFactory::AcceptedInput& input : largest->inputs)
			kinds.push_back(input.kind);
		// The extra input: one of a kind the algorithm's own test still takes, where there is one.
		const auto given = [&](const std::string& extra) {
			DataList data;
			for (const std::string& kind : kinds)
				data.add(loaded[kind]->data[0]);
			data.add(loaded[extra]->data[0]);
			return data;
		};
		std::string extra;
		for (const auto& [kind, file] : files)
			if (descriptor.test(given(kind)) && !AlgorithmFactory::placesEveryInput(descriptor, given(kind)) && extra.empty())
				extra = kind;
		const bool passesItsTest = !extra.empty();
		if (!passesItsTest)
			extra = kinds.empty() || kinds.back() != "collection" ? "collection" : "image set";
		kinds.push_back(extra);
		leftOut += passesItsTest;

		std::string inputs;
		for (const std::string& kind : kinds)
			inputs += " --input " + files[kind];
		const std::string named = "'" + descriptor.guiName + "'";
		const Outcome run = watched("run " + quoted(descriptor.guiName) + inputs + " --output " + at("out.tvf") + " --no-gpu");
		EXPECT_EQ(run.run.exitCode, 1) << run.run.output;
		EXPECT_TRUE(contains(run.run.output, "talvenor: the inputs do not fit " + named)) << run.run.output;
		EXPECT_TRUE(contains(run.run.output, "  " + largest->text() + "\n")) << "what it takes is named\n" << run.run.output;
		EXPECT_FALSE(contains(run.run.output, ": status ")) << run.run.output;
		EXPECT_TRUE(run.changed.empty()) << joined(run.changed);
		if (passesItsTest)
		{
			EXPECT_TRUE(contains(run.run.output, "): it would leave out one it does not take; it takes, with --input in this order, one of\n")) << run.run.output;
		}
	}
	// The registration given a third collection, the merge given an image set, ... were taken.
	EXPECT_GE(leftOut, 5);

	// Four collections for a registration, as a user gives them: one message, before anything runs.
	const std::string collection = files["collection"];
	const Outcome four = watched("run \"Anatomy;Anatomies Registration\" --input " + collection + " --input " + collection + " --input " + collection +
								 " --input " + collection + " --output " + at("r.tvf"));
	EXPECT_EQ(four.run.exitCode, 1);
	EXPECT_TRUE(contains(four.run.output,
		"talvenor: the inputs do not fit 'Anatomy;Anatomies Registration' (given: collection, collection, collection, collection): it would leave out one it "
		"does not take; it takes, with --input in this order, one of\n"
		"  collection (fixed), collection (moving)\n"
		"  collection (fixed), collection (moving), image set (fixed)\n"
		"  collection (fixed), collection (moving), image set (fixed), image set (moving)\n"))
		<< four.run.output;
	EXPECT_EQ(occurrences(four.run.output, "talvenor: "), 1) << four.run.output;
	const RunResult described = runTalvenor("describe \"Anatomy;Anatomies Registration\" --input " + collection + " --input " + collection + " --input " +
											collection + kAnatomyPlugins);
	EXPECT_EQ(described.exitCode, 1) << described.output;
	EXPECT_TRUE(contains(described.output, "talvenor: the inputs do not fit 'Anatomy;Anatomies Registration' (given: collection, collection, collection): it "
										   "would leave out one it does not take;"))
		<< described.output;
	// A merge takes as many collections as given.
	const Outcome merged = watched("run \"Anatomy;Merge Anatomical Structures\" --input " + collection + " --input " + collection + " --input " + collection +
								   " --output " + at("m.tvf"));
	EXPECT_EQ(merged.run.exitCode, 0) << merged.run.output;
	EXPECT_TRUE(contains(merged.run.output, "input 3 (merged in): collection")) << merged.run.output;
	EXPECT_EQ(merged.changed, std::vector<std::string>{"m.tvf"});
}

// A collection takes the place of a shape model only when it holds modes (in a structure or at
// its own level), as the algorithms test it: the 2-D/3-D fit given a plain collection third would
// leave it out, so the run is refused before it runs, naming what the fit takes, and writes
// nothing; `describe` refuses it alike. A collection with modes is taken there and by the
// evaluation of a model.
TEST_F(CommandLineScope, OnlyACollectionWithModesIsTakenAsAShapeModel)
{
	const AnatomyPlugin::AnatomyPluginFactory factory;
	{
		const OwningDataList placeholders = factory.algorithmDescriptor("Anatomy;ASC 2D-3D Registration")->accepted[0].example();
		ASSERT_TRUE(save(at("views.tvf"), *placeholders.dataList()[0]));
	}
	ASSERT_TRUE(save(at("ball.tvf"), *ball()));
	ASSERT_TRUE(save(at("other.tvf"), *ball(7.0)));
	{
		const std::unique_ptr<GenericASC> model = ball();
		model->anatomicalStructure(0)->deformations()["pca_0"] = AnatomicalStructureDeformation();
		ASSERT_TRUE(save(at("model.tvf"), *model));
	}
	{
		const std::unique_ptr<GenericASC> model = ball();
		model->deformations()["pca_0"] = AnatomicalStructureDeformation();
		ASSERT_TRUE(save(at("whole-model.tvf"), *model));
	}
	// Mode-like keys that are not modes.
	{
		const std::unique_ptr<GenericASC> named = ball();
		named->anatomicalStructure(0)->deformations()["pc_0"] = AnatomicalStructureDeformation();
		named->deformations()["deformation_pca_0"] = AnatomicalStructureDeformation();
		ASSERT_TRUE(save(at("near-model.tvf"), *named));
	}

	const std::string fit = quoted("Anatomy;ASC 2D-3D Registration");
	const std::string fitting = fit + " --input " + at("views.tvf") + " --input " + at("ball.tvf") + " --input ";
	const std::string evaluation = quoted("Anatomy;Evaluate Linear Shape model") + " --input ";
	const std::string leftOut = "talvenor: the inputs do not fit 'Anatomy;ASC 2D-3D Registration' (given: X-ray image set, collection, collection): it "
								"would leave out one it does not take; it takes, with --input in this order, one of\n"
								"  X-ray image set (views), collection (to fit)\n"
								"  X-ray image set (views), collection (to fit), shape model\n";
	struct Case
	{
		std::string arguments;  // after "describe " or "run "
		int exitCode;
		std::string said;
	};
	const Case cases[] = {
		{fitting + at("other.tvf"), 1, leftOut},
		{fitting + at("ball.tvf"), 1, leftOut},
		{fitting + at("near-model.tvf"), 1, leftOut},
		{fitting + at("model.tvf"), 0, ""},
		{fitting + at("whole-model.tvf"), 0, ""},
		// Given before the collection to fit, a model would be fitted in its place.
		{fit + " --input " + at("views.tvf") + " --input " + at("model.tvf") + " --input " + at("ball.tvf"), 1,
			"talvenor: the inputs do not fit 'Anatomy;ASC 2D-3D Registration' (given: X-ray image set, shape model, collection): it would leave out"},
		{fit + " --input " + at("ball.tvf") + " --input " + at("views.tvf") + " --input " + at("model.tvf"), 0, ""},
		{evaluation + at("model.tvf"), 0, ""},
		{evaluation + at("model.tvf") + " --input " + at("ball.tvf"), 0, ""},
		{evaluation + at("ball.tvf"), 1, "talvenor: the inputs do not fit 'Anatomy;Evaluate Linear Shape model' (given: collection)"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.arguments);
		const Outcome described = watched("describe " + c.arguments);
		EXPECT_EQ(described.run.exitCode, c.exitCode) << described.run.output;
		EXPECT_TRUE(contains(described.run.output, c.said)) << described.run.output;
		EXPECT_TRUE(described.changed.empty()) << joined(described.changed);
		if (c.exitCode == 0)
			continue;
		const Outcome run = watched("run " + c.arguments + " --output " + at("out.tvf") + " --no-gpu");
		EXPECT_EQ(run.run.exitCode, c.exitCode) << run.run.output;
		EXPECT_TRUE(contains(run.run.output, c.said)) << run.run.output;
		EXPECT_FALSE(contains(run.run.output, ": status ")) << "refused before the run\n" << run.run.output;
		EXPECT_TRUE(run.changed.empty()) << joined(run.changed);
	}
}

// A parameter given twice is refused by name before anything is loaded, whether the two values
// differ or not, and nothing is written.
TEST_F(CommandLineScope, AParameterGivenTwiceIsRefusedByName)
{
	ASSERT_TRUE(save(at("in.tvf"), *ball()));
	const std::string in = " --input " + at("in.tvf");
	struct Case
	{
		std::string arguments;
		std::string said;
	};
	const Case cases[] = {
		{"run \"IO;Anatomy;ASC File\" --param location=" + kSample + " --param location=" + at("in.tvf") + " --output " + at("out.tvf"),
			"talvenor: the parameter 'location' is given more than once (--param location=" + kSample + ", --param location=" + at("in.tvf") + ")\n"},
		{"run \"IO;Anatomy;ASC File\" --param location=" + kSample + " --param includeMeshes=false --param location=" + kSample + " --output " + at("out.tvf"),
			"talvenor: the parameter 'location' is given more than once"},
		{"run \"Anatomy;Smooth Meshes\"" + in + " --param smoothing=1 --param resolution=2 --param smoothing=2 --output " + at("out.tvf"),
			"talvenor: the parameter 'smoothing' is given more than once (--param smoothing=1, --param smoothing=2)\n"},
		{"run \"Anatomy;Anatomies Registration\"" + in + in + " --param identifiers=Ball --param identifiers= --output " + at("out.tvf"),
			"talvenor: the parameter 'identifiers' is given more than once (--param identifiers=Ball, --param identifiers=)\n"},
		{"run \"Anatomy;Clear Structures\"" + in + " --param unknown=1 --param unknown=1", "talvenor: the parameter 'unknown' is given more than once"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.arguments);
		const Outcome outcome = watched(c.arguments);
		EXPECT_EQ(outcome.run.exitCode, 2) << outcome.run.output;
		EXPECT_TRUE(contains(outcome.run.output, c.said)) << outcome.run.output;
		EXPECT_EQ(occurrences(outcome.run.output, "talvenor: "), 1) << outcome.run.output;
		EXPECT_FALSE(contains(outcome.run.output, "Loading")) << "refused before anything was loaded\n" << outcome.run.output;
		EXPECT_TRUE(outcome.changed.empty()) << joined(outcome.changed);
	}
	// Each parameter once, as before.
	const Outcome once = watched("run \"Anatomy;Smooth Meshes\"" + in + " --param smoothing=1 --param resolution=2 --output " + at("out.tvf"));
	EXPECT_EQ(once.run.exitCode, 0) << once.run.output;
	EXPECT_EQ(once.changed, std::vector<std::string>{"out.tvf"});
}

// Each parameter whose work grows with its value: `describe` states its bound, a value at the
// bound is taken, and a value beyond it (also one within the range that asks too much of the
// inputs given) is refused before the run, by name, with what it would take, and nothing is
// written. The allowed extremes that would take long (a grid at the voxel limit) are judged
// without running them.
TEST_F(CommandLineScope, AValueWhoseWorkGrowsIsBoundedBeforeTheRun)
{
	ASSERT_TRUE(save(at("ball.tvf"), *ball()));
	ASSERT_TRUE(save(at("wide.tvf"), *wideImage()));
	{
		const OwningDataList model = AnatomyPlugin::AnatomyPluginFactory().algorithmDescriptor("Anatomy;Evaluate Linear Shape model")->accepted[0].example();
		ASSERT_TRUE(save(at("model.tvf"), *model.dataList()[0]));
	}
	const std::unique_ptr<GenericASC> reference = ball();
	const Mesh& sphere = *reference->anatomicalStructureByIdentifier("Ball")->meshes()["solid"].value();
	const double finest = AnatomyPluginUtils::finestSmoothingResolution(sphere);
	const std::string tooFine = fmt::format("{}", finest / 1.02);
	const double sphereVoxels = AnatomyPluginUtils::smoothingVoxels(sphere, finest / 1.02);

	const std::string smooth = "\"Anatomy;Smooth Meshes\" --input " + at("ball.tvf");
	const std::string warp = "\"Anatomy;Apply Anatomies Deformation\" --input " + at("ball.tvf") + " --input " + at("ball.tvf") + " --input " + at("wide.tvf");
	const std::string registration =
		"\"Anatomy;Anatomies Registration\" --input " + at("ball.tvf") + " --input " + at("ball.tvf") + " --input " + at("wide.tvf") + " --input " + at("wide.tvf");
	const std::string shapes = "\"Anatomy;Generate Linear Shape model\" --input " + at("ball.tvf");
	const std::string evaluate = "\"Anatomy;Evaluate Linear Shape model\" --input " + at("model.tvf");
	const std::string mask = "\"Anatomy;Mask Anatomical Structure\" --input " + at("wide.tvf") + " --input " + at("ball.tvf");
	const std::string coarse = " asks for a deformation field of voxels wider than the image set's box (511 x 511 x 511 mm), one voxel along every axis, which "
							   "cannot vary over the images; ";
	const std::string field = "asks for a deformation field of at least 135005697 voxels over the image set's box (511 x 511 x 511 mm), more than the 134217728 a "
							  "field holds; ";

	// What describe says of each, on the inputs given.
	struct Stated
	{
		std::string algorithm;
		std::string line;
	};
	const Stated stated[] = {
		{smooth, "  smoothing: whole number, default 0, range 0 to 1000\n"},
		{smooth, "  resolution: number, default 1, range more than 0, within single precision; at most 134217728 voxels in the distance volume "
				 "around each mesh (its box widened by 3 voxels a side)\n"},
		{warp, "  resolution: number, default 1, range more than 0; the deformation field over the image set's box at most 134217728 voxels, and at least 2 "
			   "along its longest side (a resolution at most that side's length)\n"},
		{registration, "  deformationFieldResolution: number, default 4, range more than 0; where a moving image set is moved by a field (registrationMode "
					   "MoveMoving, a registrationType with Local Linear or Deformable), the field over its box at most 134217728 voxels, and at least 2 "
					   "along its longest side (a resolution at most that side's length)\n"},
		{mask, "  threshold: number, default 0, any value; a positive threshold keeps the grid of 1 mm voxels around the structure, grown by it on every "
			   "side, within 134217728 voxels, and 2048 along an axis\n"},
		{shapes, "  meanUpdateNumBatches: whole number, default 100, range 0 to 1000\n"},
		{evaluate, "  scalingMode: whole number, default 0, range 0 to 1\n"},
	};
	for (const Stated& s : stated)
	{
		const RunResult described = runTalvenor("describe " + s.algorithm + kAnatomyPlugins);
		EXPECT_EQ(described.exitCode, 0) << described.output;
		EXPECT_TRUE(contains(described.output, s.line)) << s.line << "---\n" << described.output;
	}

	struct Case
	{
		std::string algorithm;
		std::string parameters;
		int exitCode;
		std::string said;
	};
	const std::vector<Case> cases = {
		{smooth, "smoothing=1000", 0, "status 0"},
		{smooth, "smoothing=1001", 2, "talvenor: parameter 'smoothing' does not take the value '1001'; expected a whole number, 0 to 1000\n"},
		{smooth, "smoothing=2147483647", 2, "talvenor: parameter 'smoothing' does not take the value '2147483647'; expected a whole number, 0 to 1000\n"},
		{smooth, "resolution=" + tooFine, 2,
			fmt::format("talvenor: resolution={} asks for a distance volume of {:.0f} voxels around the mesh \"solid\" of Ball, more than the 134217728 that "
						"re-meshing a mesh takes; resolution={:.3g} or coarser fits every mesh\n",
				tooFine, sphereVoxels, finest)},
		{smooth, "resolution=1e-30", 2,
			fmt::format("talvenor: resolution=1e-30 asks for a distance volume of {:.3g} voxels around the mesh \"solid\" of Ball",
				AnatomyPluginUtils::smoothingVoxels(sphere, 1e-30))},
		{smooth, "resolution=3.4e38", 1, "Re-meshing at the resolution 3.4e+38 gives no surface: no voxel centre of the distance volume (8x8x8 voxels) lies inside the mesh"},
		{warp, "resolution=0.998", 2, "talvenor: resolution=0.998 " + field + "resolution=0.999 or coarser is needed\n"},
		{warp, "resolution=1e-300", 2, "talvenor: resolution=1e-300 asks for a deformation field of more voxels than can be counted over the image set's box"},
		// At the coarse end, a field of one voxel along every axis: taken at the box's longest side, refused past it.
		{warp, "resolution=511", 0, "status 0"},
		{warp, "resolution=511.5", 2, "talvenor: resolution=511.5" + coarse + "resolution=511 or finer is needed\n"},
		{warp, "resolution=1e308", 2, "talvenor: resolution=1e+308" + coarse + "resolution=511 or finer is needed\n"},
		{warp, "resolution=1.7976931348623157e308", 2, "talvenor: resolution=1.7976931348623157e+308" + coarse},
		{registration, "registrationMode=0 --param deformationFieldResolution=1e308", 2,
			"talvenor: deformationFieldResolution=1e+308" + coarse + "deformationFieldResolution=511 or finer is needed\n"},
		// A threshold that grows the ball's grid past its voxels: refused before the run, with the largest that fits.
		{mask, "threshold=2", 0, "status 0"},
		{mask, "threshold=1e30", 2, "talvenor: threshold=1e+30 grows 'Ball' ("},
		{mask, "threshold=1e308", 2, "or less fits\n"},
		{mask, "threshold=2000", 2, "talvenor: threshold=2000 grows 'Ball' ("},
		{registration, "registrationMode=0 --param deformationFieldResolution=0.998", 2, "talvenor: deformationFieldResolution=0.998 " + field +
																							   "deformationFieldResolution=0.999 or coarser is needed\n"},
		// Where the moving image set is not moved by a field, there is no field to bound.
		{registration, "registrationMode=0 --param registrationType=1 --param registrationMethod=5 --param deformationFieldResolution=0.5", 0, "status 0"},
		{registration, "registrationMode=1 --param registrationMethod=5 --param deformationFieldResolution=0.5", 0, "status 0"},
		{shapes, "meanUpdateNumBatches=1001", 2, "talvenor: parameter 'meanUpdateNumBatches' does not take the value '1001'; expected a whole number, 0 to 1000\n"},
		{shapes, "meanUpdateNumBatches=-1", 2, "expected a whole number, 0 to 1000\n"},
		{evaluate, "scalingMode=2", 2, "talvenor: parameter 'scalingMode' does not take the value '2'; expected a whole number, 0 to 1\n"},
		{evaluate, "scalingMode=7", 2, "expected a whole number, 0 to 1\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.algorithm + " " + c.parameters);
		const Outcome outcome = watched("run " + c.algorithm + " --param " + c.parameters + " --output " + at("out.tvf") + " --no-gpu");
		EXPECT_EQ(outcome.run.exitCode, c.exitCode) << outcome.run.output;
		EXPECT_TRUE(contains(outcome.run.output, c.said)) << c.said << "\n---\n" << outcome.run.output;
		EXPECT_EQ(outcome.changed, c.exitCode == 0 ? std::vector<std::string>{"out.tvf"} : std::vector<std::string>{}) << joined(outcome.changed);
		if (c.exitCode == 2)
		{
			EXPECT_FALSE(contains(outcome.run.output, ": status ")) << "refused before the run\n" << outcome.run.output;
		}
		std::filesystem::remove(at("out.tvf"));
	}

	// At the field's limit exactly the warp is taken; a hair finer it is not. Judged without
	// building the field.
	GenericASC fixed, moving;
	const std::unique_ptr<SharedImageSet> image = wideImage();
	ApplyASCDeformation warping(*image, fixed, moving);
	ASSERT_EQ(GlDenseDeformation::maxVoxels(), std::int64_t(512) * 512 * 512);
	for (const auto& [resolution, refused] : {std::pair{1.0, false}, std::pair{0.999, false}, std::pair{0.998, true}, std::pair{1e-9, true}, std::pair{511.0, false},
			 std::pair{511.001, true}, std::pair{1e308, true}})
	{
		warping.resolution.setValue(resolution);
		EXPECT_EQ(warping.parameterRefusal().empty(), !refused) << resolution << ": " << warping.parameterRefusal();
	}
}

}
