/*
 * Opens plug-in libraries, checks their exported symbols, descriptor and id, then creates and
 * initialises the plug-in object. The host's registries are listed before creation and again after
 * init(); the difference is stored with the library as what must be removed before it is closed.
 * Once a library is open, a refusal in load() simply returns: the destructor of the Loaded record
 * closes the handle. The list of followed registries is shared by all loaders and has its own
 * mutex, while m_loaded has none.
 */
#include "host/core/PluginLoader.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Log.h"
#include "host/core/Plugin.h"
#include "host/core/String.h"

#include <algorithm>
#include <dlfcn.h>
#include <mutex>

namespace Talvenor {

namespace {

const char* kPluginLoaderCategory = "Core.PluginLoader";

using IdFunction = const char* (*)();
using CreateFunction = PluginBase* (*)();

struct Registries
{
	std::mutex mutex;
	std::vector<PluginLoader::HostRegistry> list;
};

Registries& registries()
{
	static Registries* r = [] {
		auto* created = new Registries;  // never destroyed: libraries may unload during exit
		created->list.push_back({"data components", [] { return DataComponentFactory::get().registeredIds(); },
								 [](const std::string& id) { DataComponentFactory::get().unregisterComponent(id); }});
		created->list.push_back({"display handlers", [] { return DataDisplayHandlerFactory::registeredIds(); },
								 [](const std::string& id) { DataDisplayHandlerFactory::unregisterHandler(id); }});
		return created;
	}();
	return *r;
}

// Hands out a copy, so the entries and remove callbacks run without the mutex held and a plug-in
// may call followRegistry() while it starts.
std::vector<PluginLoader::HostRegistry> followedRegistries()
{
	auto& r = registries();
	std::lock_guard lock(r.mutex);
	return r.list;
}

// Entries of `after` that `before` lacks: {a, b} against {b, c, a} gives {c}. An id that was
// already present is not attributed to the plug-in, so unloading leaves it in place.
std::vector<std::string> added(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
	std::vector<std::string> out;
	for (const auto& id : after)
		if (std::find(before.begin(), before.end(), id) == before.end())
			out.push_back(id);
	return out;
}

// Text before the first dot: "4.4.6" gives "4". Without a dot, find() returns npos and substr()
// yields the whole text.
std::string majorOf(const std::string& version)
{
	return version.substr(0, version.find('.'));
}

}

// Owns one open library. The destructor fixes the order of teardown: object, registry entries,
// then the handle. It also runs for a library refused halfway, so the object and the registrations
// may be empty.
struct PluginLoader::Loaded
{
	Plugin info;
	std::unique_ptr<PluginBase> object;
	void* handle = nullptr;
	// What the plug-in put into the host's registries, by registry: its code goes with the library.
	std::vector<std::pair<PluginLoader::HostRegistry, std::vector<std::string>>> registrations;

	~Loaded()
	{
		object.reset();  // the plug-in's code must still be mapped while it is destroyed
		for (auto& [registry, entries] : registrations)
			for (const auto& entry : entries)
				registry.remove(entry);
		if (handle)
			dlclose(handle);
	}
};

PluginLoader::PluginLoader() = default;

PluginLoader::~PluginLoader()
{
	unloadAll();
}

void PluginLoader::followRegistry(HostRegistry registry)
{
	if (!registry.entries || !registry.remove)
	{
		Log::error(kPluginLoaderCategory, "A followed registry needs both an entry list and a removal");
		return;
	}
	auto& r = registries();
	std::lock_guard lock(r.mutex);
	r.list.push_back(std::move(registry));
}

bool PluginLoader::checkDescriptor(const std::string& descriptor, std::string* why)
{
	auto fail = [&](std::string reason) {
		if (why)
			*why = std::move(reason);
		return false;
	};
	if (!String::startsWith(descriptor, magicPrefix))
		return fail("the descriptor does not begin with the plug-in magic text");
	std::string version;
	bool haveVersion = false;
	// "hostversion=4.1.0" passes, as its major 4 equals that of 4.4.6, while "hostversion=5.0" is
	// refused. Pieces with other keys are skipped, and the last hostversion wins if there are
	// several.
	for (const auto& piece : String::split(descriptor, "|", false))
	{
		auto eq = piece.find('=');
		if (eq != std::string::npos && piece.substr(0, eq) == "hostversion")
		{
			version = piece.substr(eq + 1);
			haveVersion = true;
		}
	}
	if (!haveVersion || version.empty())
		return fail("the descriptor names no host version");
	if (majorOf(version) != majorOf(hostVersion))
		return fail("the plug-in was built for host version " + version + ", this host is " + hostVersion);
	return true;
}

PluginBase* PluginLoader::load(const Filesystem::Path& library)
{
	const std::string& path = library.string();
	if (!library.isFile())
	{
		Log::error(kPluginLoaderCategory, "Cannot load plug-in " + path + ": no such file");
		return nullptr;
	}
	auto loaded = std::make_unique<Loaded>();
	loaded->info.path = path;
	// RTLD_NOW resolves undefined symbols here, so a library that lacks one fails now and not in
	// the middle of a later call. RTLD_LOCAL keeps its symbols from being used to resolve
	// libraries opened later.
	loaded->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!loaded->handle)
	{
		const char* err = dlerror();
		Log::error(kPluginLoaderCategory, "Cannot load plug-in " + path + ": " + (err ? err : "unknown error"));
		return nullptr;
	}

	// dlsym yields the address of the exported pointer variable, hence the extra level:
	// *descriptor is the text, and it can be null although the symbol exists.
	auto* descriptor = static_cast<const char* const*>(dlsym(loaded->handle, "talvenorPluginDescriptor"));
	auto idFunction = reinterpret_cast<IdFunction>(dlsym(loaded->handle, "talvenorPluginId"));
	auto createFunction = reinterpret_cast<CreateFunction>(dlsym(loaded->handle, "talvenorCreatePlugin"));
	if (!descriptor || !idFunction || !createFunction)
	{
		Log::error(kPluginLoaderCategory, "Refusing " + path + ": not a plug-in library (missing talvenorPluginDescriptor, talvenorPluginId or talvenorCreatePlugin)");
		return nullptr;
	}
	if (!*descriptor)
	{
		Log::error(kPluginLoaderCategory, "Refusing " + path + ": the plug-in descriptor is empty");
		return nullptr;
	}
	loaded->info.descriptor = *descriptor;
	std::string why;
	if (!checkDescriptor(loaded->info.descriptor, &why))
	{
		Log::error(kPluginLoaderCategory, "Refusing " + path + ": " + why);
		return nullptr;
	}
	const char* id = idFunction();
	loaded->info.id = id ? id : "";
	if (loaded->info.id.empty())
	{
		Log::error(kPluginLoaderCategory, "Refusing " + path + ": the plug-in has no id");
		return nullptr;
	}
	if (plugin(loaded->info.id))
	{
		Log::error(kPluginLoaderCategory, "Refusing " + path + ": a plug-in with the id " + loaded->info.id + " is already loaded");
		return nullptr;
	}

	// before[i] belongs to followed[i]; working on this copy keeps the two aligned even if the
	// plug-in adds a registry while it starts.
	const auto followed = followedRegistries();
	std::vector<std::vector<std::string>> before;
	for (const auto& registry : followed)
		before.push_back(registry.entries());
	// Also after a failed start: whatever was registered must go before the library is closed.
	auto recordRegistrations = [&] {
		for (std::size_t i = 0; i < followed.size(); ++i)
			loaded->registrations.emplace_back(followed[i], added(before[i], followed[i].entries()));
	};
	try
	{
		loaded->object.reset(createFunction());
		if (!loaded->object)
		{
			Log::error(kPluginLoaderCategory, "Refusing " + path + ": the plug-in " + loaded->info.id + " could not be created");
			return nullptr;
		}
		loaded->info.initResult = loaded->object->init();
		recordRegistrations();
	}
	catch (const std::exception& e)
	{
		recordRegistrations();
		Log::error(kPluginLoaderCategory, "Plug-in " + loaded->info.id + " failed to start: " + e.what());
		return nullptr;
	}
	catch (...)
	{
		recordRegistrations();
		Log::error(kPluginLoaderCategory, "Plug-in " + loaded->info.id + " failed to start");
		return nullptr;
	}
	// A non-zero result is just logged and kept in the info: the plug-in stays loaded and its
	// object is returned.
	if (loaded->info.initResult != 0)
		Log::warning(kPluginLoaderCategory, "Plug-in " + loaded->info.id + " reported " + std::to_string(loaded->info.initResult) + " from its initialisation");

	loaded->info.object = loaded->object.get();
	PluginBase* object = loaded->object.get();
	m_loaded.push_back(std::move(loaded));
	return object;
}

int PluginLoader::loadFolder(const Filesystem::Path& folder)
{
	if (!folder.isDirectory())
	{
		Log::error(kPluginLoaderCategory, "Plug-in folder " + folder.string() + " does not exist");
		return 0;
	}
	int count = 0;
	auto libraries = Filesystem::Directory(folder).scan([](const Filesystem::Path& p) { return p.isFile() && p.extension() == "so"; });
	// A refused library does not stop the others; it is merely not counted.
	for (const auto& library : libraries)
		if (load(library))
			++count;
	return count;
}

bool PluginLoader::unload(const std::string& id)
{
	auto it = std::find_if(m_loaded.begin(), m_loaded.end(), [&](const auto& l) { return l->info.id == id; });
	if (it == m_loaded.end())
		return false;
	// Erasing the record destroys the object and closes the library, so pointers obtained from
	// load(), plugin() or plugins() are dead afterwards.
	m_loaded.erase(it);
	return true;
}

void PluginLoader::unloadAll()
{
	// Popped one by one from the back, because clear() promises no order of destruction.
	while (!m_loaded.empty())
		m_loaded.pop_back();
}

std::vector<PluginLoader::Plugin> PluginLoader::plugins() const
{
	std::vector<Plugin> out;
	for (const auto& l : m_loaded)
		out.push_back(l->info);
	return out;
}

PluginBase* PluginLoader::plugin(const std::string& id) const
{
	for (const auto& l : m_loaded)
		if (l->info.id == id)
			return l->object.get();
	return nullptr;
}

}
