// Name-to-prototype registry, and the holder of one process-wide instance of a type.
//
// Registry<T> owns one prototype per name (a name may stand for no prototype when registered with
// null). It has no lock: it is filled at start-up and only read afterwards. Names are listed in
// the hash map's order, unsorted. Log category "AnatomyPlugin.Registry".
#pragma once

#include "host/core/Log.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvenor::AnatomyPlugin {

template <class T>
class Registry
{
public:
	// Stores the item under the name; a taken name is refused (level 4) and the item destroyed
	// with the argument.
	bool registerItem(const std::string& name, std::unique_ptr<T> item)
	{
		if (hasItem(name))
		{
			Log::error(category, "Item '" + name + "' already registered");
			return false;
		}
		m_items.emplace(name, std::shared_ptr<T>(std::move(item)));
		return true;
	}

	// Removes the name and destroys its prototype; an unknown name is noted (level 1).
	void unregisterItem(const std::string& name)
	{
		if (!hasItem(name))
		{
			Log::note(category, "Item '" + name + "' not registered");
			return;
		}
		m_items.erase(name);
	}

	void unregisterAllItems() { m_items.clear(); }

	bool hasItem(const std::string& name) const { return m_items.find(name) != m_items.end(); }

	// The prototype (not owned), or null; an unknown name is logged (level 4).
	T* getItem(const std::string& name)
	{
		auto it = m_items.find(name);
		if (it == m_items.end())
		{
			Log::repeated(Log::Error, category, "is not a registered item.", name + " is not a registered item.", name);
			return nullptr;
		}
		return it->second.get();
	}

	const T* getItem(const std::string& name) const { return const_cast<Registry*>(this)->getItem(name); }

	// A new map from every registered name to its prototype (not owned).
	std::unordered_map<std::string, T*> getAllItems()
	{
		std::unordered_map<std::string, T*> items;
		for (const auto& [name, item] : m_items)
			items.emplace(name, item.get());
		return items;
	}

	std::unordered_map<std::string, T*> getAllItems() const { return const_cast<Registry*>(this)->getAllItems(); }

	std::vector<std::string> availableItems() const
	{
		std::vector<std::string> names;
		names.reserve(m_items.size());
		for (const auto& [name, item] : m_items)
			names.push_back(name);
		return names;
	}

private:
	static constexpr const char* category = "AnatomyPlugin.Registry";

	std::unordered_map<std::string, std::shared_ptr<T>> m_items;
};

// One process-wide T, created on first use (thread-safe) and destroyed at static destruction.
template <class T>
class Singleton
{
public:
	static T& instance()
	{
		static T object;
		return object;
	}
};

}
