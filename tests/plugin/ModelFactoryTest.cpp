/*
 * Checks how models are found and created, layer by layer: the path one model has for an engine,
 * the set that gathers models by name, the registry that finds a shared set by name and version,
 * and the creation of a model from a file. createModel depends on all the lookups below it, so its
 * tests use a fixture with real files, registered engines and a log capture, while the registry
 * tests build registries of their own. Failures show as an empty result, and a captured log entry
 * tells which step stopped the call.
 */
#include "plugin/ModelFactory.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/ml/Engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace Talvenor;
using AnatomyPlugin::ModelFactory;
using ModelInfo = ModelFactory::ModelInfo;
using ModelSet = ModelFactory::ModelSet;

namespace {

using Strings = std::vector<std::string>;
using Paths = std::map<std::string, std::string>;

// Compared with std::string categories, so the characters decide and not the pointer. The spelling
// has to match exactly, or messagesOf finds nothing.
const char* kCategory = "AnatomyPlugin.ModelFactory";

// Returns copies in the order of capture, so index 0 is the earliest message of the category.
// Filtering keeps entries of other components out of the counts that the tests assert.
std::vector<Log::Entry> messagesOf(const Log::CaptureSink& capture, const std::string& category)
{
	std::vector<Log::Entry> found;
	for (const auto& entry : capture.entries())
		if (entry.category == category)
			found.push_back(entry);
	return found;
}

// A registry over model files in a temporary folder, with a usable engine "cpu", an engine "gpu"
// that is registered but not usable, and no engine "tpu".
class ModelFactoryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
		ASSERT_TRUE(tmp.valid());
		// Engines are registered through static calls, not in the fixture's factory, so they would
		// stay for later tests if TearDown did not remove them.
		ML::Engine::registerEngine("cpu");
		ML::Engine::registerEngine("gpu", false);
		// The name and the input written here come back in the model's description, which
		// CreatesAModelFromThePathOfTheEngine compares.
		validPath = writeFile("spine.model", "TALVENOR-MODEL 1\nengine: cpu\nname: spine\ninputs: image\noutputs: labels\n");
		malformedPath = writeFile("broken.model", "not a model\n");
		// Nothing is ever written to this path, so a call that uses it passes the checks of path
		// and engine and fails at the file itself.
		missingPath = (tmp.path() / "missing.model").string();

		ModelSet set("Spine", "1.0");
		// Three engines share one valid file, so a failure with "gpu" or "tpu" can come only from
		// the engine. The entry "empty" has a path of no characters, which is different from
		// having no entry.
		set.addModelInfo("vertebrae", {"L1", "L2"}, {{"cpu", validPath}, {"gpu", validPath}, {"tpu", validPath}, {"empty", ""}});
		set.addModelInfo("missing", {}, {{"cpu", missingPath}});
		set.addModelInfo("malformed", {}, {{"cpu", malformedPath}});
		factory.registerModelSet(set, true);
		// Drops whatever the setup logged, because a successful creation is later expected to
		// leave the capture empty.
		capture.clear();
	}

	void TearDown() override
	{
		ML::Engine::unregisterEngine("cpu");
		ML::Engine::unregisterEngine("gpu");
	}

	std::string writeFile(const std::string& name, const std::string& content)
	{
		std::string path = (tmp.path() / name).string();
		// The temporary stream is destroyed at the end of this statement, which flushes and closes
		// the file before its path is handed out.
		std::ofstream(path) << content;
		return path;
	}

	Filesystem::TemporaryDirectory tmp;
	Log::CaptureSink capture;
	ModelFactory factory;
	std::string validPath, malformedPath, missingPath;
};

}

TEST(ModelFactoryModelInfo, PathPerEngine)
{
	ModelInfo info("m", {"a", "b"}, {{"cpu", "m.model"}, {"gpu", ""}});
	EXPECT_EQ(ModelInfo::modelPath(info, "cpu"), std::optional<std::string>("m.model"));
	// An entry with an empty path still gives a value. Callers have to tell it from nullopt, which
	// means that the engine has no entry.
	EXPECT_EQ(ModelInfo::modelPath(info, "gpu"), std::optional<std::string>(""));
	EXPECT_EQ(ModelInfo::modelPath(info, "tpu"), std::nullopt);
	EXPECT_EQ(ModelInfo::modelPath(info, "CPU"), std::nullopt);
	EXPECT_EQ(info.stringList, (Strings{"a", "b"}));
	EXPECT_TRUE(info.properties.empty());
}

TEST(ModelFactoryModelSet, AddingKeepsOrReplacesWholeInfos)
{
	// Two infos share the name "m". The first one given is kept, so three infos make a set of two
	// models.
	ModelSet set("S", "1", {ModelInfo("m", {"first"}, {{"cpu", "1.model"}}), ModelInfo("m", {"second"}, {{"gpu", "2.model"}}), ModelInfo("n", {}, {})});
	EXPECT_EQ(set.name, "S");
	EXPECT_EQ(set.version, "1");
	EXPECT_TRUE(set.properties.empty());
	ASSERT_EQ(set.models.size(), 2u);
	EXPECT_EQ(set.models.at("m").stringList, Strings{"first"});

	ModelInfo withProperties("m", {"third"}, {{"cpu", "3.model"}});
	withProperties.properties.setParam("threshold", 0.5);
	set.addModelInfo(withProperties, false);
	// The overload that takes the parts has no flag here and behaves like false: an existing model
	// stays as it is.
	set.addModelInfo("m", {"fourth"}, {});
	EXPECT_EQ(set.models.at("m").stringList, Strings{"first"});
	// Nothing is merged from a rejected info, so the threshold of withProperties does not reach
	// the stored model.
	EXPECT_TRUE(set.models.at("m").properties.empty());

	set.addModelInfo(withProperties, true);
	EXPECT_EQ(set.models.at("m").stringList, Strings{"third"});
	EXPECT_EQ(set.models.at("m").modelPaths, (Paths{{"cpu", "3.model"}}));
	EXPECT_EQ(set.models.at("m").properties.param<double>("threshold"), 0.5);

	// The result refers to the element inside the set, not to a copy, so the parameter set through
	// it below is visible in the set.
	ModelInfo& stored = set.addOrReplaceModelInfo("m", {"fifth"}, {{"gpu", "5.model"}});
	EXPECT_EQ(&stored, &set.models.at("m"));
	EXPECT_EQ(stored.stringList, Strings{"fifth"});
	EXPECT_EQ(stored.modelPaths, (Paths{{"gpu", "5.model"}}));
	EXPECT_TRUE(stored.properties.empty()) << "replaced as a whole, properties included";
	stored.properties.setParam("size", 3);
	EXPECT_EQ(set.models.at("m").properties.param<int>("size"), 3);

	ModelInfo& added = set.addOrReplaceModelInfo("o", {}, {});
	EXPECT_EQ(&added, &set.models.at("o"));
	EXPECT_EQ(set.models.size(), 3u);
}

TEST(ModelFactoryRegistry, NamesAndVersionsInByteOrder)
{
	ModelFactory factory;
	EXPECT_TRUE(factory.modelSetNames().empty());
	EXPECT_TRUE(factory.markedSetName.empty() && factory.markedSetVersion.empty() && factory.lastSetName.empty() && factory.lastSetVersion.empty());

	// Registered out of order, so the sorted result below must come from the registry and not from
	// the order of the calls.
	for (const char* version : {"1.9", "1.10", "9", "10", ""})
		factory.registerModelSet(ModelSet("b", version), false);
	factory.registerModelSet(ModelSet("a", "1"), false);
	factory.registerModelSet(ModelSet("B", "1"), false);

	EXPECT_EQ(factory.modelSetNames(), (Strings{"B", "a", "b"}));
	// Versions compare as text, not as numbers: "1.10" precedes "1.9" because '1' is less than '9'
	// at the third character, and "10" precedes "9". The last entry is therefore not necessarily
	// the highest version.
	EXPECT_EQ(factory.modelSetVersions("b"), (Strings{"", "1.10", "1.9", "10", "9"}));
	EXPECT_TRUE(factory.modelSetVersions("c").empty());

	ASSERT_TRUE(factory.modelSet("b", ""));
	EXPECT_EQ(factory.modelSet("b", "")->version, "");
	EXPECT_EQ(factory.modelSet("b", "1.10")->version, "1.10");
	EXPECT_FALSE(factory.modelSet("b", "1.1")) << "no fallback to another version";
	EXPECT_FALSE(factory.modelSet("b", "2"));
	// An empty version is a key like the others, not a wildcard: "b" was registered with one, "a"
	// was not.
	EXPECT_FALSE(factory.modelSet("a", ""));
	EXPECT_FALSE(factory.modelSet("c", "1"));
}

TEST(ModelFactoryRegistry, MarkedAndLastSets)
{
	ModelFactory factory;
	factory.registerModelSet(ModelSet("A", "1"), true);
	// With false only the last set moves on to B, and the marked one stays A.
	factory.registerModelSet(ModelSet("B", "2"), false);
	EXPECT_EQ(factory.markedSetName, "A");
	EXPECT_EQ(factory.markedSetVersion, "1");
	EXPECT_EQ(factory.lastSetName, "B");
	EXPECT_EQ(factory.lastSetVersion, "2");

	// Empty names are accepted and can be marked. An empty markedSetName therefore does not prove
	// that no set was marked, since a new registry starts with the same value.
	factory.registerModelSet(ModelSet("", ""), true);
	EXPECT_EQ(factory.markedSetName, "");
	EXPECT_EQ(factory.lastSetName, "");
	EXPECT_TRUE(factory.modelSet("", ""));
}

TEST(ModelFactoryRegistry, OverwritingLogsAndKeepsEarlierSetForItsHolders)
{
	Log::CaptureSink capture;
	ModelFactory factory;
	ModelSet set("Spine", "2.0", {ModelInfo("first", {}, {})});
	factory.registerModelSet(set, false);
	EXPECT_TRUE(messagesOf(capture, kCategory).empty());

	// The registry holds a copy: changing the original afterwards changes nothing registered.
	set.addModelInfo("later", {}, {});
	auto before = factory.modelSet("Spine", "2.0");
	ASSERT_TRUE(before);
	EXPECT_EQ(before->models.count("later"), 0u);

	// Replaces the registry's entry for this key, not the contents of the set that `before` points
	// to, so both can be inspected below.
	factory.registerModelSet(ModelSet("Spine", "2.0", {ModelInfo("second", {}, {})}), false);
	auto messages = messagesOf(capture, kCategory);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].level, Log::Warning);
	EXPECT_EQ(messages[0].message, "ModelSet Spine version 2.0 already exists: overwriting it.");

	auto after = factory.modelSet("Spine", "2.0");
	EXPECT_EQ(after->models.count("second"), 1u);
	EXPECT_EQ(before->models.count("first"), 1u);
	EXPECT_EQ(before->models.count("second"), 0u);
	EXPECT_EQ(factory.modelSetVersions("Spine"), Strings{"2.0"});
}

TEST(ModelFactoryRegistry, CloneSharesSetsAndIsIndependent)
{
	// Declared outside the block so that it is still held after the registry it came from is
	// destroyed.
	std::shared_ptr<const ModelSet> kept;
	ModelFactory copy;
	{
		ModelFactory factory;
		factory.registerModelSet(ModelSet("A", "1", {ModelInfo("m", {}, {})}), true);
		factory.registerModelSet(ModelSet("B", "1"), false);
		copy = factory.clone();
		// Compares the shared pointers, so equal contents in two separate sets would not pass.
		EXPECT_EQ(copy.modelSet("A", "1"), factory.modelSet("A", "1")) << "the same shared set";
		EXPECT_EQ(copy.markedSetName, "A");
		EXPECT_EQ(copy.markedSetVersion, "1");
		EXPECT_EQ(copy.lastSetName, "B");
		EXPECT_EQ(copy.lastSetVersion, "1");

		copy.registerModelSet(ModelSet("C", "1"), true);
		EXPECT_FALSE(factory.modelSet("C", "1"));
		EXPECT_EQ(factory.markedSetName, "A");
		kept = factory.modelSet("A", "1");
	}
	ASSERT_TRUE(kept);
	EXPECT_EQ(kept->models.count("m"), 1u) << "a set outlives its registry";
	EXPECT_EQ(copy.modelSetNames(), (Strings{"A", "B", "C"}));
}

TEST_F(ModelFactoryTest, PathsAndAvailability)
{
	EXPECT_EQ(factory.modelPath("Spine", "1.0", "vertebrae", "cpu"), std::optional<std::string>(validPath));
	EXPECT_EQ(factory.modelPath("Spine", "1.0", "vertebrae", "empty"), std::optional<std::string>(""));
	// The lookup gives nullopt at whichever level it fails: here the engine, then the model, the
	// version and the set name.
	EXPECT_EQ(factory.modelPath("Spine", "1.0", "vertebrae", "none"), std::nullopt);
	EXPECT_EQ(factory.modelPath("Spine", "1.0", "ribs", "cpu"), std::nullopt);
	EXPECT_EQ(factory.modelPath("Spine", "2.0", "vertebrae", "cpu"), std::nullopt);
	EXPECT_EQ(factory.modelPath("Pelvis", "1.0", "vertebrae", "cpu"), std::nullopt);

	// An empty path is an entry for the set, but no model for the registry.
	EXPECT_TRUE(factory.modelSet("Spine", "1.0")->hasModel("vertebrae", "empty"));
	EXPECT_FALSE(factory.hasModel("Spine", "1.0", "vertebrae", "empty"));
	EXPECT_TRUE(factory.hasModel("Spine", "1.0", "vertebrae", "cpu"));
	EXPECT_FALSE(factory.modelSet("Spine", "1.0")->hasModel("vertebrae", "none"));
	EXPECT_FALSE(factory.hasModel("Spine", "1.0", "ribs", "cpu"));

	factory.registerModelSet(ModelSet("Pelvis", "3", {ModelInfo("hip", {}, {})}), false);
	// The search goes by model name through the registered sets and ignores engines, so a positive
	// answer does not mean that createModel can succeed.
	EXPECT_TRUE(factory.anyModelAvailable("hip")) << "a model without any engine path counts";
	EXPECT_TRUE(factory.anyModelAvailable("vertebrae"));
	EXPECT_FALSE(factory.anyModelAvailable("ribs"));
	EXPECT_FALSE(ModelFactory().anyModelAvailable("hip"));
}

TEST_F(ModelFactoryTest, CreatesAModelFromThePathOfTheEngine)
{
	auto model = factory.createModel("Spine", "1.0", "vertebrae", "cpu", true);
	ASSERT_TRUE(model);
	EXPECT_EQ(model->path(), validPath);
	EXPECT_EQ(model->description().name, "spine");
	EXPECT_EQ(model->description().inputs, Strings{"image"});
	EXPECT_EQ(model->predictionOutput(), ML::PredictionOutput::Processed);
	EXPECT_TRUE(capture.entries().empty());

	auto another = factory.createModel("Spine", "1.0", "vertebrae", "cpu", false);
	ASSERT_TRUE(another);
	// The first model is still alive here, so two separate objects cannot happen to have the same
	// address.
	EXPECT_NE(another.get(), model.get()) << "each call creates a model the caller owns";
}

TEST_F(ModelFactoryTest, FailuresBeforeCreationAreLoggedOnlyWhenAsked)
{
	// Ends at the opening quote. Each row that uses it adds the engine and the closing quote, such
	// as "tpu'".
	const std::string pathMessage = "Model path is empty or ML engine is not configured correctly for model vertebrae from set name='Spine' version='1.0' engine='";
	struct Case
	{
		std::string name, version, model, engine;
		std::string message;
	};
	// Each row departs from the working call (Spine, 1.0, vertebrae, cpu) in one argument, so the
	// expected message belongs to exactly one cause.
	const Case cases[] = {
		{"Spine", "2.0", "vertebrae", "cpu", "Invalid model set Spinewith version '2.0' specified"},
		{"Pelvis", "1.0", "vertebrae", "cpu", "Invalid model set Pelviswith version '1.0' specified"},
		{"Spine", "1.0", "ribs", "cpu", "Model set Spine version 1.0 does not contain a ribs"},
		{"Spine", "1.0", "vertebrae", "empty", pathMessage + "empty'"},
		{"Spine", "1.0", "vertebrae", "none", pathMessage + "none'"},
		{"Spine", "1.0", "vertebrae", "tpu", pathMessage + "tpu'"},  // valid path, engine not registered
		{"Spine", "1.0", "vertebrae", "gpu", pathMessage + "gpu'"},  // valid path, engine not usable
	};
	for (const auto& c : cases)
	{
		for (bool logErrors : {true, false})
		{
			capture.clear();
			EXPECT_FALSE(factory.createModel(c.name, c.version, c.model, c.engine, logErrors)) << c.message;
			auto entries = capture.entries();
			if (!logErrors)
			{
				EXPECT_TRUE(entries.empty()) << c.message;
				continue;
			}
			// Fatal, because the lines below read element 0.
			ASSERT_EQ(entries.size(), 1u) << c.message;
			EXPECT_EQ(entries[0].level, Log::Error);
			EXPECT_EQ(entries[0].category, kCategory);
			EXPECT_EQ(entries[0].message, c.message);
		}
	}
}

// Once path and engine have passed, logErrors no longer silences anything: a missing and a
// malformed file are both reported with either value.
TEST_F(ModelFactoryTest, FailuresOfCreationAreAlwaysLogged)
{
	for (bool logErrors : {true, false})
	{
		capture.clear();
		EXPECT_FALSE(factory.createModel("Spine", "1.0", "missing", "cpu", logErrors));
		EXPECT_TRUE(capture.contains(Log::Error, kCategory, "Could not create model")) << logErrors;

		capture.clear();
		EXPECT_FALSE(factory.createModel("Spine", "1.0", "malformed", "cpu", logErrors));
		auto messages = messagesOf(capture, kCategory);
		ASSERT_EQ(messages.size(), 1u) << logErrors;
		EXPECT_EQ(messages[0].level, Log::Error);
		// The registry's own prefix is followed by the reason from reading the file, so the path
		// appears twice.
		EXPECT_EQ(messages[0].message, "Creating model " + malformedPath + " failed: Model file '" + malformedPath + "': does not start with 'TALVENOR-MODEL 1'");
	}
}
