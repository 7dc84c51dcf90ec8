// A machine-learning model of the host, loaded from a model file.
//
// The stand-in engines run no inference, so a model file is a small description of our own:
//
//     TALVENOR-MODEL 1
//     engine: <engine name>
//     name: <model name>
//     inputs: <name>, <name>, ...
//     outputs: <name>, <name>, ...
//
// The first line is the magic text and format version. Every further line is "key: value" with
// the keys above, each at most once; "engine" and "name" are required and not empty, the lists
// are optional and may be empty. Blank lines and lines starting with "#" are skipped, blanks
// around keys, values and list entries are dropped, line ends may be "\n" or "\r\n". A file is
// at most 64 KiB.
#pragma once

#include "host/ml/DataItem.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvenor::ML {

// What a prediction returns: the engine's raw output or the output after the model's own
// post-processing.
enum class PredictionOutput : int
{
	Raw = 0,
	Processed = 1
};

class MachineLearningModel
{
public:
	struct Description
	{
		std::string engine;
		std::string name;
		std::vector<std::string> inputs;
		std::vector<std::string> outputs;
	};

	MachineLearningModel(std::string path, Description description, PredictionOutput output);
	virtual ~MachineLearningModel();

	// Loads the model described by the file at `path`. Returns null, logged at level 4, when the
	// file is missing or unreadable, when its engine is not registered as usable
	// (Engine::isRegistered(engine, true)) or when `output` is not a known value. Throws
	// std::runtime_error, naming the file and the line, when the file is not a valid description.
	static std::unique_ptr<MachineLearningModel> create(const std::string& path, PredictionOutput output);

	const std::string& path() const { return m_path; }
	const Description& description() const { return m_description; }
	PredictionOutput predictionOutput() const { return m_output; }

	// Runs the model on the input elements. The stand-in engines run no inference: the answer is
	// empty unless a derived model (a test model) gives one.
	virtual DataItem predict(const DataItem& input);

private:
	std::string m_path;
	Description m_description;
	PredictionOutput m_output;
};

}
