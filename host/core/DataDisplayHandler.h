// Display handlers show data objects in the host's views. The base here only tells which data a
// handler takes; the view operations belong to the GUI layer. Handlers are made on demand by
// creators registered under an id with DataDisplayHandlerFactory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class Data;

class DataDisplayHandler
{
public:
	virtual ~DataDisplayHandler();
	// Whether this handler shows that data object; none by default.
	virtual bool handlesType(const Data* data) const;
};

class DataDisplayHandlerFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

	// Keeps the creator under the id. A known id gets the new creator and keeps its position.
	// An empty id or creator is refused (logged, level 4, category "Core.DataDisplayHandlerFactory").
	static bool registerHandler(const std::string& id, Creator creator);
	static bool unregisterHandler(const std::string& id);
	static bool isRegistered(const std::string& id);
	// Ids in registration order.
	static std::vector<std::string> registeredIds();
	// A new handler made by the creator of that id; null for an unknown id.
	static std::unique_ptr<DataDisplayHandler> create(const std::string& id);
	// A new handler of the first registered creator whose handler takes the data, or null.
	static std::unique_ptr<DataDisplayHandler> createFor(const Data* data);
};

}
