// Process-wide registry of data-component creators, by component id. Thread-safe. The host's own
// components (label tables, 2-D display options) are registered when the core library is loaded;
// the GL library adds the graphs' display options when it is loaded, a plug-in its own at start-up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

class DataComponentBase;

class DataComponentFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

	static DataComponentFactory& get();

	DataComponentFactory(const DataComponentFactory&) = delete;
	DataComponentFactory& operator=(const DataComponentFactory&) = delete;

	// Keeps the creator under the id; a known id gets the new creator and keeps its position.
	// An empty id or creator is refused (logged, level 4, category "Core.DataComponentFactory").
	bool registerComponent(const std::string& id, Creator creator);
	bool unregisterComponent(const std::string& id);
	bool isRegistered(const std::string& id) const;
	// A new component from the creator of that id; null for an unknown id.
	std::unique_ptr<DataComponentBase> create(const std::string& id) const;
	// Ids in registration order.
	std::vector<std::string> registeredIds() const;

private:
	DataComponentFactory();

	mutable std::mutex m_mutex;
	std::vector<std::pair<std::string, Creator>> m_creators;
};

}
