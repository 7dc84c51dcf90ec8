/*
 * Loads a model description from a small text file and wraps it in a model object. The factory
 * checks the output kind and the file, reads a bounded number of bytes, hands the text to a parser
 * and then asks the engine registry whether the named engine can be used. Failed checks of the
 * surroundings are logged and give null, while an oversized or malformed file throws, so callers
 * have to handle both.
 */
#include "host/ml/MachineLearningModel.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/ml/Engine.h"

#include <fstream>
#include <optional>
#include <stdexcept>

namespace Talvenor::ML {

namespace {

const char* kMachineLearningModelCategory = "ML.MachineLearningModel";
const char* kMagic = "TALVENOR-MODEL";
const char* kVersion = "1";
constexpr std::size_t kMaxFileSize = 64 * 1024;

std::string trimmed(const std::string& text)
{
	const char* blanks = " \t";
	auto first = text.find_first_not_of(blanks);
	if (first == std::string::npos)
		return "";
	// For "  ab " the first non-blank is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are
	// kept.
	return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Parses the text of a model file; every fault throws std::runtime_error naming the file.
class DescriptionParser
{
public:
	explicit DescriptionParser(const std::string& path) : m_path(path) {}

	MachineLearningModel::Description parse(const std::string& text)
	{
		std::vector<std::string> lines = splitLines(text);
		std::string expected = std::string(kMagic) + " " + kVersion;
		// The first line is compared untrimmed, so a blank before or after it is refused.
		if (lines.empty() || lines.front() != expected)
		{
			std::string prefix = std::string(kMagic) + " ";
			// Searching backwards from position 0 can match only at the start. "TALVENOR-MODEL 2"
			// therefore reports version '2' instead of a file of another kind.
			if (!lines.empty() && lines.front().rfind(prefix, 0) == 0)
				fail("unsupported format version '" + lines.front().substr(prefix.size()) + "' (expected " + kVersion + ")");
			fail("does not start with '" + expected + "'");
		}

		// An unset optional means the key has not been seen, which differs from a list given
		// empty: a second "inputs:" line is a duplicate even if the first had no entries.
		std::optional<std::string> engine, name;
		std::optional<std::vector<std::string>> inputs, outputs;
		for (std::size_t i = 1; i < lines.size(); ++i)
		{
			m_line = i + 1;
			std::string line = trimmed(lines[i]);
			if (line.empty() || line.front() == '#')
				continue;
			// Only the first colon separates, so "name: a:b" gives the value "a:b".
			auto colon = line.find(':');
			if (colon == std::string::npos)
				fail("expected 'key: value'", true);
			std::string key = trimmed(line.substr(0, colon));
			std::string value = trimmed(line.substr(colon + 1));
			if (key == "engine")
				setOnce(engine, key, requireText(key, value));
			else if (key == "name")
				setOnce(name, key, requireText(key, value));
			else if (key == "inputs")
				setOnce(inputs, key, list(key, value));
			else if (key == "outputs")
				setOnce(outputs, key, list(key, value));
			else
				fail("unknown key '" + key + "'", true);
		}
		if (!engine)
			fail("missing 'engine'");
		if (!name)
			fail("missing 'name'");
		MachineLearningModel::Description description;
		description.engine = *engine;
		description.name = *name;
		description.inputs = inputs.value_or(std::vector<std::string>{});
		description.outputs = outputs.value_or(std::vector<std::string>{});
		return description;
	}

private:
	// A final line end adds no empty line: "a\r\nb\n" gives "a" and "b". Empty text gives no lines
	// at all, which is why the parser tests for that before it looks at the first one.
	static std::vector<std::string> splitLines(const std::string& text)
	{
		std::vector<std::string> lines;
		std::size_t start = 0;
		while (start < text.size())
		{
			auto end = text.find('\n', start);
			if (end == std::string::npos)
				end = text.size();
			std::string line = text.substr(start, end - start);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			lines.push_back(std::move(line));
			start = end + 1;
		}
		return lines;
	}

	// The line number is added only for faults tied to one line; a missing key concerns the whole
	// file.
	[[noreturn]] void fail(const std::string& problem, bool atLine = false) const
	{
		std::string where = atLine ? "line " + std::to_string(m_line) + ": " : "";
		throw std::runtime_error("Model file '" + m_path + "': " + where + problem);
	}

	template <typename T>
	void setOnce(std::optional<T>& slot, const std::string& key, T value) const
	{
		if (slot)
			fail("duplicate key '" + key + "'", true);
		slot = std::move(value);
	}

	std::string requireText(const std::string& key, const std::string& value) const
	{
		if (value.empty())
			fail("'" + key + "' is empty", true);
		return value;
	}

	std::vector<std::string> list(const std::string& key, const std::string& value) const
	{
		std::vector<std::string> entries;
		if (value.empty())
			return entries;
		std::size_t start = 0;
		while (true)
		{
			// An entry may not be empty, so "a,,b" fails, and so does "a,": the start then equals
			// the length, and substr gives an empty string there.
			auto comma = value.find(',', start);
			std::string entry = trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
			if (entry.empty())
				fail("empty entry in '" + key + "'", true);
			entries.push_back(std::move(entry));
			if (comma == std::string::npos)
				return entries;
			start = comma + 1;
		}
	}

	std::string m_path;
	std::size_t m_line = 1;
};

}

MachineLearningModel::MachineLearningModel(std::string path, Description description, PredictionOutput output)
	: m_path(std::move(path))
	, m_description(std::move(description))
	, m_output(output)
{
}

MachineLearningModel::~MachineLearningModel() = default;

// The base model ignores its input and answers with no elements; a derived model overrides this.
DataItem MachineLearningModel::predict(const DataItem& /*input*/)
{
	return {};
}

std::unique_ptr<MachineLearningModel> MachineLearningModel::create(const std::string& path, PredictionOutput output)
{
	// An enum with a fixed int type can hold any int through a cast, so other values are possible
	// here.
	if (output != PredictionOutput::Raw && output != PredictionOutput::Processed)
	{
		Log::error(kMachineLearningModelCategory, "Unknown prediction output " + std::to_string(static_cast<int>(output)) + " for model file '" + path + "'");
		return nullptr;
	}
	Filesystem::Path file(path);
	if (!file.exists())
	{
		Log::error(kMachineLearningModelCategory, "Model file '" + path + "' does not exist");
		return nullptr;
	}
	if (!file.isFile())
	{
		Log::error(kMachineLearningModelCategory, "Model file '" + path + "' is not a regular file");
		return nullptr;
	}
	// Binary mode keeps line ends as stored, so the limit counts the file's real bytes.
	std::ifstream stream(path, std::ios::binary);
	if (!stream)
	{
		Log::error(kMachineLearningModelCategory, "Model file '" + path + "' cannot be read");
		return nullptr;
	}
	// One byte past the limit tells an oversized file apart without reading all of it.
	std::string text(kMaxFileSize + 1, '\0');
	stream.read(text.data(), static_cast<std::streamsize>(text.size()));
	// A file shorter than the buffer puts the stream in a failed state, so the byte count is used
	// and not the state. A 100-byte file leaves 100 characters, one of 70000 leaves 65537 and is
	// refused below.
	text.resize(static_cast<std::size_t>(stream.gcount()));
	if (text.size() > kMaxFileSize)
		throw std::runtime_error("Model file '" + path + "': larger than " + std::to_string(kMaxFileSize) + " bytes");

	// Parsing comes before the engine check, so a malformed file throws whether or not its engine
	// is registered.
	Description description = DescriptionParser(path).parse(text);
	if (!Engine::isRegistered(description.engine, true))
	{
		// The second lookup only chooses the wording of the message.
		std::string state = Engine::isRegistered(description.engine, false) ? "is registered but not usable" : "is not registered";
		Log::error(kMachineLearningModelCategory, "Model file '" + path + "' needs the machine-learning engine '" + description.engine + "', which " + state);
		return nullptr;
	}
	return std::make_unique<MachineLearningModel>(path, std::move(description), output);
}

}
