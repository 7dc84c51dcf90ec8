/*
 * Maps component ids to creators in one list shared by the process, with each access under a
 * mutex. Registering keeps ids unique, so a lookup has at most one match, and replacing a creator
 * does not change the order.
 */
#include "host/core/DataComponentFactory.h"

#include "host/core/DataComponent.h"
#include "host/core/Log.h"

#include <algorithm>

namespace Talvenor {

DataComponentFactory& DataComponentFactory::get()
{
	// Constructed on first use, so libraries can register components while they are being loaded.
	static DataComponentFactory instance;
	return instance;
}

DataComponentFactory::DataComponentFactory() = default;

bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
{
	if (id.empty() || !creator)
	{
		Log::error("Core.DataComponentFactory", "Cannot register a data component without id or creator");
		return false;
	}
	std::lock_guard lock(m_mutex);
	for (auto& entry : m_creators)
		if (entry.first == id)
		{
			entry.second = std::move(creator);
			return true;
		}
	m_creators.emplace_back(id, std::move(creator));
	return true;
}

bool DataComponentFactory::unregisterComponent(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	return std::erase_if(m_creators, [&](const auto& entry) { return entry.first == id; }) > 0;
}

bool DataComponentFactory::isRegistered(const std::string& id) const
{
	std::lock_guard lock(m_mutex);
	return std::any_of(m_creators.begin(), m_creators.end(), [&](const auto& entry) { return entry.first == id; });
}

std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
{
	// The creator is copied under the lock and called after its release: a creator that itself
	// used the factory would otherwise lock the non-recursive mutex twice.
	Creator creator;
	{
		std::lock_guard lock(m_mutex);
		for (const auto& entry : m_creators)
			if (entry.first == id)
				creator = entry.second;
	}
	return creator ? creator() : nullptr;
}

std::vector<std::string> DataComponentFactory::registeredIds() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> ids;
	ids.reserve(m_creators.size());
	for (const auto& entry : m_creators)
		ids.push_back(entry.first);
	return ids;
}

}
