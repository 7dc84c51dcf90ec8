/*
 * Keeps engine names and their usable flags in one map, which every function reaches through the
 * same accessor and holds locked for the length of its lookup or change.
 */
#include "host/ml/Engine.h"

#include "host/core/Log.h"

#include <map>
#include <mutex>

namespace Talvenor::ML {

namespace {

struct Registry
{
	std::mutex mutex;
	std::map<std::string, bool> usableByName;
};

Registry& registry()
{
	// Built on the first call, so it exists whenever another file's static initialiser registers
	// an engine.
	static Registry instance;
	return instance;
}

}

bool Engine::registerEngine(const std::string& name, bool usable)
{
	if (name.empty())
	{
		Log::error("ML.Engine", "Cannot register a machine-learning engine without a name");
		return false;
	}
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.usableByName[name] = usable;
	return true;
}

bool Engine::unregisterEngine(const std::string& name)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	return r.usableByName.erase(name) > 0;
}

bool Engine::isRegistered(const std::string& name, bool requireUsable)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	auto it = r.usableByName.find(name);
	return it != r.usableByName.end() && (it->second || !requireUsable);
}

}
