// Loads plug-in libraries. A plug-in library exports, with C linkage:
//   const char* talvenorPluginDescriptor;      the descriptor text
//   const char* talvenorPluginId();            the plug-in id
//   PluginBase* talvenorCreatePlugin();        a new plug-in object, owned by the caller
// The descriptor must begin with the magic prefix and name a host version whose major number
// matches ours. The loader creates the plug-in, calls init() once and keeps it until unload.
#pragma once

#include "host/core/Filesystem.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class PluginBase;

class PluginLoader
{
public:
	static constexpr const char* magicPrefix = "__TALVENOR_PLUGIN_V2_MAGIC_STRING__";
	static constexpr const char* hostVersion = "4.4.6";

	struct Plugin
	{
		std::string path;
		std::string id;
		std::string descriptor;
		int initResult = 0;
		PluginBase* object = nullptr;
	};

	PluginLoader();
	~PluginLoader();  // unloads everything, last loaded first
	PluginLoader(const PluginLoader&) = delete;
	PluginLoader& operator=(const PluginLoader&) = delete;

	// Loads one library; null when it is refused (logged at level 4, category "Core.PluginLoader").
	PluginBase* load(const Filesystem::Path& library);
	// Loads every "*.so" directly inside the folder, in name order; returns how many were loaded.
	int loadFolder(const Filesystem::Path& folder);
	// Destroys the plug-in object, then unloads its library.
	bool unload(const std::string& id);
	void unloadAll();

	std::vector<Plugin> plugins() const;
	PluginBase* plugin(const std::string& id) const;

	// A process-wide registry into which plug-ins put creators or objects whose code lives in their
	// library. What a plug-in added while it started is taken out again before its library is
	// closed. Entries are named by text (ids, or addresses for registries of objects).
	struct HostRegistry
	{
		std::string name;
		std::function<std::vector<std::string>()> entries;
		std::function<void(const std::string& entry)> remove;
	};
	// Adds a registry to follow; the data components and display handlers are followed from the start.
	static void followRegistry(HostRegistry registry);

	// Whether a descriptor text is acceptable to this host; `why` tells what is wrong.
	static bool checkDescriptor(const std::string& descriptor, std::string* why = nullptr);

private:
	struct Loaded;
	std::vector<std::unique_ptr<Loaded>> m_loaded;
};

}
