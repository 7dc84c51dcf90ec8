// The machine-learning engines of the host: a process-wide, thread-safe registry of engine names.
// The stand-in runs no inference; an engine is a name with a flag saying whether it can be used on
// this machine, since an engine may be registered while its runtime is missing (no device, no
// library). Names are compared exactly.
#pragma once

#include <string>

namespace Talvenor::ML {

class Engine
{
public:
	Engine() = delete;

	// Registers the engine, or updates the flag of an engine of that name. An empty name is
	// refused: logged at level 4, false.
	static bool registerEngine(const std::string& name, bool usable = true);
	// Removes the engine; false when it was not registered.
	static bool unregisterEngine(const std::string& name);
	// Whether an engine of exactly this name is registered. With `requireUsable`, it must also be
	// usable, which is what a caller about to create a model asks; without it, a registered but
	// unusable engine counts too.
	static bool isRegistered(const std::string& name, bool requireUsable);
};

}
