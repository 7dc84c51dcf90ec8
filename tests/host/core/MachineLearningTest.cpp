/*
 * Tests the registry of machine-learning engines and the loading of text files that describe a
 * model. Such a file has a fixed first line followed by 'key: value' lines, and the engine it
 * names must be registered and usable before create() returns a model. Failures come in two kinds:
 * a file that cannot be opened as such, an unavailable engine or an unknown output gives null and
 * a logged error, while malformed content throws std::runtime_error.
 */
#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/ml/Engine.h"
#include "host/ml/MachineLearningModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Talvenor;
using ML::Engine;
using ML::MachineLearningModel;
using ML::PredictionOutput;

namespace {

using Strings = std::vector<std::string>;

// Registers a usable and an unusable engine for one test and removes them again, so that the
// process-wide engine registry is left as found.
class MachineLearningModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// When this fails, the test body is skipped but TearDown() still runs; it ignores whether
		// the engines were there to remove.
		ASSERT_TRUE(tmp.valid());
		Engine::registerEngine("ml-test-cpu");
		// Known by name but marked as not usable, for the case where an engine's runtime is
		// missing.
		Engine::registerEngine("ml-test-gpu", false);
	}

	void TearDown() override
	{
		Engine::unregisterEngine("ml-test-cpu");
		Engine::unregisterEngine("ml-test-gpu");
	}

	// Binary mode keeps the line breaks as written, so "\r\n" reaches the parser unchanged on
	// every platform. The stream is a temporary that closes at the end of its statement, so the
	// file is complete when the path is returned.
	std::string write(const std::string& fileName, const std::string& content)
	{
		std::string path = (tmp.path() / fileName).string();
		std::ofstream(path, std::ios::binary) << content;
		return path;
	}

	// Explains a failed expectation with the latest logged message, or with nothing if none was
	// logged.
	std::string lastMessage() const
	{
		auto entries = capture.entries();
		return entries.empty() ? "" : entries.back().message;
	}

	Filesystem::TemporaryDirectory tmp;
	Log::CaptureSink capture;
};

}

TEST(MachineLearningEngine, RegistrationAndLookup)
{
	EXPECT_FALSE(Engine::isRegistered("ml-engine-a", false));
	EXPECT_FALSE(Engine::isRegistered("ml-engine-a", true));

	ASSERT_TRUE(Engine::registerEngine("ml-engine-a"));
	ASSERT_TRUE(Engine::registerEngine("ml-engine-b", false));
	// With requireUsable false the question is only whether the name is known; with true the
	// engine must also be marked usable.
	struct Case
	{
		std::string name;
		bool requireUsable;
		bool expected;
	};
	const Case cases[] = {
		{"ml-engine-a", true, true},
		{"ml-engine-a", false, true},
		{"ml-engine-b", true, false},  // registered, but its runtime is missing
		{"ml-engine-b", false, true},
		{"ML-ENGINE-A", false, false},  // names are exact
		{"ml-engine-a ", false, false},
		{"", false, false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(Engine::isRegistered(c.name, c.requireUsable), c.expected) << "'" << c.name << "' " << c.requireUsable;

	// Registering again updates the flag.
	ASSERT_TRUE(Engine::registerEngine("ml-engine-b", true));
	EXPECT_TRUE(Engine::isRegistered("ml-engine-b", true));

	// This test has no fixture to clean up after it, so both engines are removed here.
	EXPECT_TRUE(Engine::unregisterEngine("ml-engine-a"));
	EXPECT_FALSE(Engine::unregisterEngine("ml-engine-a"));
	EXPECT_FALSE(Engine::isRegistered("ml-engine-a", false));
	EXPECT_TRUE(Engine::unregisterEngine("ml-engine-b"));
}

TEST(MachineLearningEngine, EmptyNameIsRefused)
{
	Log::CaptureSink capture;
	EXPECT_FALSE(Engine::registerEngine(""));
	EXPECT_FALSE(Engine::isRegistered("", false));
	EXPECT_TRUE(capture.contains(Log::Error, "ML.Engine", "Cannot register a machine-learning engine without a name"));
}

TEST_F(MachineLearningModelTest, LoadsADescription)
{
	// Combines what the parser has to tolerate: Windows line breaks, a comment, a blank line, and
	// blanks around keys, values and list entries.
	std::string path = write("model.txt",
		"TALVENOR-MODEL 1\r\n"
		"# a comment, then a blank line\r\n"
		"\r\n"
		"  engine :  ml-test-cpu  \r\n"
		"name: vertebra keypoints: lumbar\r\n"
		"inputs: image ,  keypoints\r\n"
		"outputs: heatmap\r\n");
	auto model = MachineLearningModel::create(path, PredictionOutput::Processed);
	ASSERT_TRUE(model) << lastMessage();
	EXPECT_EQ(model->path(), path);
	EXPECT_EQ(model->description().engine, "ml-test-cpu");
	EXPECT_EQ(model->description().name, "vertebra keypoints: lumbar");  // only the first colon separates
	EXPECT_EQ(model->description().inputs, (Strings{"image", "keypoints"}));
	EXPECT_EQ(model->description().outputs, (Strings{"heatmap"}));
	EXPECT_EQ(model->predictionOutput(), PredictionOutput::Processed);
	// Loading a good file leaves nothing in the log.
	EXPECT_EQ(capture.count(), 0);

	// The lists are optional and may be empty; a missing final line break is fine.
	path = write("minimal.txt", "TALVENOR-MODEL 1\nname: m\nengine: ml-test-cpu\ninputs:");
	// The name comes before the engine here, so the order of the keys is free. An empty inputs
	// line gives an empty list, whereas an empty engine or name counts as malformed.
	model = MachineLearningModel::create(path, PredictionOutput::Raw);
	ASSERT_TRUE(model) << lastMessage();
	EXPECT_TRUE(model->description().inputs.empty());
	EXPECT_TRUE(model->description().outputs.empty());
	EXPECT_EQ(model->predictionOutput(), PredictionOutput::Raw);
}

TEST_F(MachineLearningModelTest, UnusableInputGivesNullWithAMessage)
{
	std::string valid = write("valid.txt", "TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\n");
	std::string onGpu = write("gpu.txt", "TALVENOR-MODEL 1\nengine: ml-test-gpu\nname: m\n");
	std::string unknownEngine = write("unknown.txt", "TALVENOR-MODEL 1\nengine: ml-test-tpu\nname: m\n");
	std::string missing = (tmp.path() / "missing.txt").string();
	std::string folder = tmp.path().string();

	struct Case
	{
		std::string path;
		PredictionOutput output;
		std::string message;
	};
	// Each case has one fault. The two engine messages tell an unknown name from one that is
	// registered but unusable, and the last case pairs a good file with an output value outside
	// the known ones.
	const Case cases[] = {
		{missing, PredictionOutput::Processed, "Model file '" + missing + "' does not exist"},
		{"", PredictionOutput::Processed, "Model file '' does not exist"},
		{folder, PredictionOutput::Processed, "Model file '" + folder + "' is not a regular file"},
		{unknownEngine, PredictionOutput::Processed, "Model file '" + unknownEngine + "' needs the machine-learning engine 'ml-test-tpu', which is not registered"},
		{onGpu, PredictionOutput::Processed, "Model file '" + onGpu + "' needs the machine-learning engine 'ml-test-gpu', which is registered but not usable"},
		{valid, PredictionOutput(7), "Unknown prediction output 7 for model file '" + valid + "'"},
	};
	for (const auto& c : cases)
	{
		// Drops the messages of earlier cases, so that the check and lastMessage() see only this
		// one.
		capture.clear();
		// Declared outside the macro, which runs its statement in a scope of its own, because the
		// result is checked afterwards.
		std::unique_ptr<MachineLearningModel> model;
		EXPECT_NO_THROW(model = MachineLearningModel::create(c.path, c.output)) << c.message;
		EXPECT_FALSE(model) << c.message;
		EXPECT_TRUE(capture.contains(Log::Error, "ML.MachineLearningModel", c.message)) << lastMessage();
	}
}

TEST_F(MachineLearningModelTest, MalformedFilesThrowNamingFileAndLine)
{
	struct Case
	{
		// The size limit counts comments too: the last case has 65536 x's in one comment line, so
		// with the lines before it the file exceeds 65536 bytes.
		std::string content;
		std::string problem;
	};
	const Case cases[] = {
		{"", "does not start with 'TALVENOR-MODEL 1'"},
		{"\nTALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\n", "does not start with 'TALVENOR-MODEL 1'"},
		{"talvenor-model 1\nengine: ml-test-cpu\nname: m\n", "does not start with 'TALVENOR-MODEL 1'"},
		{"TALVENOR-MODEL 2\nengine: ml-test-cpu\nname: m\n", "unsupported format version '2' (expected 1)"},
		{"TALVENOR-MODEL 1\nname: m\n", "missing 'engine'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\n", "missing 'name'"},
		{"TALVENOR-MODEL 1\nengine:\nname: m\n", "line 2: 'engine' is empty"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: \t\n", "line 3: 'name' is empty"},
		{"TALVENOR-MODEL 1\n\nengine ml-test-cpu\nname: m\n", "line 3: expected 'key: value'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\nweights: w.bin\n", "line 4: unknown key 'weights'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\nengine: ml-test-cpu\n", "line 4: duplicate key 'engine'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\ninputs: a\ninputs: b\n", "line 5: duplicate key 'inputs'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\ninputs: a,,b\n", "line 4: empty entry in 'inputs'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\noutputs: a,\n", "line 4: empty entry in 'outputs'"},
		// A malformed file is reported even when its engine is unknown.
		{"TALVENOR-MODEL 1\nengine: ml-test-tpu\nname: m\nsize: 3\n", "line 4: unknown key 'size'"},
		{"TALVENOR-MODEL 1\nengine: ml-test-cpu\nname: m\n# " + std::string(64 * 1024, 'x') + "\n", "larger than 65536 bytes"},
	};
	int index = 0;
	for (const auto& c : cases)
	{
		std::string path = write("malformed" + std::to_string(index++) + ".txt", c.content);
		try
		{
			MachineLearningModel::create(path, PredictionOutput::Processed);
			// Reached only when create() returned normally; it records the failure and lets the
			// remaining cases run.
			ADD_FAILURE() << "no exception for: " << c.problem;
		}
		catch (const std::runtime_error& e)
		{
			// The whole text is compared, so the message must name the file once and add nothing
			// after the problem.
			EXPECT_EQ(std::string(e.what()), "Model file '" + path + "': " + c.problem);
		}
	}
}
