// A registry of named, versioned sets of machine-learning models, for other plug-ins.
//
// A registry is a plain value that its user creates and owns; clone() copies it. Registered sets
// are immutable copies shared by pointer: whoever obtained one, and every clone, keeps seeing the
// same set, even after it was overwritten or the registry is gone. Names, versions, models and
// engines are identified by their exact text, and every map orders its keys as byte strings, so
// versions sort as text ("1.10" before "1.9"). Nothing here throws; absence is reported as a null
// pointer, an empty optional, false or an empty list. No locks: a registry shared between threads
// needs the caller's synchronisation, while a set once obtained may be read from any thread.
#pragma once

#include "host/core/Properties.h"
#include "host/ml/MachineLearningModel.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor::AnatomyPlugin {

class ModelFactory
{
public:
	// One model: its name and, per inference engine, the model file to use. The paths are stored
	// and handed out unchanged; `stringList` and `properties` belong to the users.
	struct ModelInfo
	{
		ModelInfo() = default;
		ModelInfo(std::string name, std::vector<std::string> stringList, std::map<std::string, std::string> modelPaths);

		// The path stored for exactly that engine, an empty path included; no value when the engine
		// has no entry.
		static std::optional<std::string> modelPath(const ModelInfo& info, const std::string& engine);

		std::string name;
		std::vector<std::string> stringList;
		std::map<std::string, std::string> modelPaths;
		Properties properties;
	};

	// One registered set: a name, a version and its models by model name.
	struct ModelSet
	{
		// Adds the infos in list order without replacing: of two infos with one name, the first stays.
		ModelSet(std::string name, std::string version, const std::vector<ModelInfo>& infos = {});

		// Inserts the info under its name; an existing info is overwritten whole only with `replace`,
		// otherwise the new one is dropped.
		void addModelInfo(ModelInfo info, bool replace);
		// Adds an info built from the three, with empty properties, without replacing.
		void addModelInfo(std::string name, const std::vector<std::string>& stringList, const std::map<std::string, std::string>& modelPaths);
		// Adds an info built from the three, replacing; returns the stored info for further changes.
		ModelInfo& addOrReplaceModelInfo(std::string name, const std::vector<std::string>& stringList, const std::map<std::string, std::string>& modelPaths);

		// True when the set holds the model with an entry for the engine, even an empty path.
		bool hasModel(const std::string& model, const std::string& engine) const;

		std::string name;
		std::string version;
		std::map<std::string, ModelInfo> models;
		Properties properties;
	};

	// Stores an immutable copy under the set's name and version, replacing (with a level-3
	// message) a set registered there before. Updates the last pair, and with `mark` also the
	// marked pair. Nothing is validated.
	void registerModelSet(const ModelSet& set, bool mark);

	// The set under exactly this name and version, or null; there is no fallback to other versions.
	std::shared_ptr<const ModelSet> modelSet(const std::string& name, const std::string& version) const;
	std::vector<std::string> modelSetNames() const;
	std::vector<std::string> modelSetVersions(const std::string& name) const;

	// ModelInfo::modelPath of the model in that set; no value when the set or the model is absent.
	std::optional<std::string> modelPath(const std::string& name, const std::string& version, const std::string& model, const std::string& engine) const;
	// True when modelPath gives a path that is not empty (unlike ModelSet::hasModel).
	bool hasModel(const std::string& name, const std::string& version, const std::string& model, const std::string& engine) const;
	// True when any set of any name and version holds a model of that name, whatever its paths.
	bool anyModelAvailable(const std::string& model) const;

	// A new model loaded through the host from the model's path for the engine, or null. A missing
	// set, model, path or usable engine is logged only with `logErrors`; a failure of the host's
	// model creation is always logged.
	std::unique_ptr<ML::MachineLearningModel> createModel(const std::string& name, const std::string& version, const std::string& model, const std::string& engine, bool logErrors) const;

	// A copy sharing the registered sets.
	ModelFactory clone() const;

	// The set last registered with the mark, and the set registered last; the registry itself never
	// reads them.
	std::string markedSetName;
	std::string markedSetVersion;
	// Set name, then version, to the registered set; filled by registerModelSet.
	std::map<std::string, std::map<std::string, std::shared_ptr<const ModelSet>>> modelSets;
	std::string lastSetName;
	std::string lastSetVersion;
};

}
