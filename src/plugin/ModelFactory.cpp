/*
 * Keeps model sets in a two-level map, set name then version, and turns a set, model and engine
 * into a file path or a loaded model. A caller fills a ModelSet with addModelInfo or
 * addOrReplaceModelInfo and hands it to registerModelSet, which stores a const copy. Lookups by
 * set name and version go through modelSet; modelPath and createModel then find the model and the
 * engine's path. No model is loaded before createModel, and loaded models are not cached.
 */
#include "plugin/ModelFactory.h"

#include "host/core/Log.h"
#include "host/ml/Engine.h"

#include <exception>

namespace Talvenor::AnatomyPlugin {

namespace {
const char* kModelFactoryCategory = "AnatomyPlugin.ModelFactory";
}

ModelFactory::ModelInfo::ModelInfo(std::string name, std::vector<std::string> stringList, std::map<std::string, std::string> modelPaths)
	: name(std::move(name))
	, stringList(std::move(stringList))
	, modelPaths(std::move(modelPaths))
{
}

std::optional<std::string> ModelFactory::ModelInfo::modelPath(const ModelInfo& info, const std::string& engine)
{
	auto it = info.modelPaths.find(engine);
	if (it == info.modelPaths.end())
		return std::nullopt;
	return it->second;
}

ModelFactory::ModelSet::ModelSet(std::string name, std::string version, const std::vector<ModelInfo>& infos)
	: name(std::move(name))
	, version(std::move(version))
{
	for (const ModelInfo& info : infos)
		addModelInfo(info, false);
}

void ModelFactory::ModelSet::addModelInfo(ModelInfo info, bool replace)
{
	auto it = models.find(info.name);
	if (it == models.end())
	{
		// The key is copied before info is moved from, so it does not depend on the order in which
		// the map builds the pair.
		std::string key = info.name;
		models.emplace(std::move(key), std::move(info));
	}
	else if (replace)
		it->second = std::move(info);
}

void ModelFactory::ModelSet::addModelInfo(std::string name, const std::vector<std::string>& stringList, const std::map<std::string, std::string>& modelPaths)
{
	addModelInfo(ModelInfo(std::move(name), stringList, modelPaths), false);
}

ModelFactory::ModelInfo& ModelFactory::ModelSet::addOrReplaceModelInfo(std::string name, const std::vector<std::string>& stringList, const std::map<std::string, std::string>& modelPaths)
{
	ModelInfo info(std::move(name), stringList, modelPaths);
	// The entry is looked up while info.name is still intact, since the next line moves info out.
	// A new name first gets an empty entry; for a known one the whole info is replaced, its old
	// properties included. Map nodes do not move, so the returned reference survives later
	// insertions.
	ModelInfo& stored = models[info.name];
	stored = std::move(info);
	return stored;
}

bool ModelFactory::ModelSet::hasModel(const std::string& model, const std::string& engine) const
{
	auto it = models.find(model);
	return it != models.end() && it->second.modelPaths.count(engine) > 0;
}

void ModelFactory::registerModelSet(const ModelSet& set, bool mark)
{
	if (modelSet(set.name, set.version))
		Log::write(Log::Warning, kModelFactoryCategory, "ModelSet " + set.name + " version " + set.version + " already exists: overwriting it.");
	// The registry gets its own copy, so later changes to the caller's set do not show here. After
	// A 1.0 with mark and then B 2.0 without it, the last pair is B 2.0 and the marked pair is
	// still A 1.0.
	modelSets[set.name][set.version] = std::make_shared<const ModelSet>(set);
	lastSetName = set.name;
	lastSetVersion = set.version;
	if (mark)
	{
		markedSetName = set.name;
		markedSetVersion = set.version;
	}
}

std::shared_ptr<const ModelFactory::ModelSet> ModelFactory::modelSet(const std::string& name, const std::string& version) const
{
	// Uses find because operator[] would add an empty entry for an unknown name and does not
	// compile on a const map.
	auto byName = modelSets.find(name);
	if (byName == modelSets.end())
		return nullptr;
	auto byVersion = byName->second.find(version);
	if (byVersion == byName->second.end())
		return nullptr;
	return byVersion->second;
}

std::vector<std::string> ModelFactory::modelSetNames() const
{
	std::vector<std::string> names;
	for (const auto& entry : modelSets)
		names.push_back(entry.first);
	return names;
}

std::vector<std::string> ModelFactory::modelSetVersions(const std::string& name) const
{
	std::vector<std::string> versions;
	auto byName = modelSets.find(name);
	if (byName != modelSets.end())
		for (const auto& entry : byName->second)
			versions.push_back(entry.first);
	return versions;
}

std::optional<std::string> ModelFactory::modelPath(const std::string& name, const std::string& version, const std::string& model, const std::string& engine) const
{
	auto set = modelSet(name, version);
	if (!set)
		return std::nullopt;
	auto info = set->models.find(model);
	if (info == set->models.end())
		return std::nullopt;
	return ModelInfo::modelPath(info->second, engine);
}

bool ModelFactory::hasModel(const std::string& name, const std::string& version, const std::string& model, const std::string& engine) const
{
	auto path = modelPath(name, version, model, engine);
	return path && !path->empty();
}

bool ModelFactory::anyModelAvailable(const std::string& model) const
{
	// The null check matters because modelSets is public: registerModelSet stores no null, but a
	// user can.
	for (const auto& byName : modelSets)
		for (const auto& byVersion : byName.second)
			if (byVersion.second && byVersion.second->models.count(model) > 0)
				return true;
	return false;
}

std::unique_ptr<ML::MachineLearningModel> ModelFactory::createModel(const std::string& name, const std::string& version, const std::string& model, const std::string& engine, bool logErrors) const
{
	auto set = modelSet(name, version);
	if (!set)
	{
		if (logErrors)
			Log::error(kModelFactoryCategory, "Invalid model set " + name + "with version '" + version + "' specified");
		return nullptr;
	}
	auto info = set->models.find(model);
	if (info == set->models.end())
	{
		if (logErrors)
			Log::error(kModelFactoryCategory, "Model set " + name + " version " + version + " does not contain a " + model);
		return nullptr;
	}
	auto path = ModelInfo::modelPath(info->second, engine);
	// The tests run left to right: the engine is checked only once there is a path with text, and
	// *path below relies on that.
	if (!path || path->empty() || !ML::Engine::isRegistered(engine, true))
	{
		if (logErrors)
			Log::error(kModelFactoryCategory, "Model path is empty or ML engine is not configured correctly for model " + model + " from set name='" + name + "' version='" + version + "' engine='" + engine + "'");
		return nullptr;
	}

	std::unique_ptr<ML::MachineLearningModel> created;
	try
	{
		created = ML::MachineLearningModel::create(*path, ML::PredictionOutput::Processed);
	}
	catch (const std::exception& e)
	{
		Log::error(kModelFactoryCategory, "Creating model " + *path + " failed: " + e.what());
		return nullptr;
	}
	if (!created)
	{
		Log::error(kModelFactoryCategory, "Could not create model");
		return nullptr;
	}
	return created;
}

ModelFactory ModelFactory::clone() const
{
	// The maps are duplicated but their pointers lead to the same sets; a set registered later in
	// one registry does not appear in the other.
	return *this;
}

}
