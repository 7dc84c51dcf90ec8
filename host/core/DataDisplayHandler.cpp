/*
 * Supplies the do-nothing behaviour of the base handler and keeps one shared table of creators
 * from which handlers are made. Each factory function locks that table itself and holds the lock
 * only while it reads or changes entries. Creators are copied out under the lock and called after
 * it is released. Table order matters, because a search for a handler that takes some data asks
 * them in that order.
 */
#include "host/core/DataDisplayHandler.h"

#include "host/core/Log.h"

// Only for destroying a panel a handler made: the core library does not link the GUI, so the
// version tag (a symbol of Qt's libraries) is left out.
#define QT_NO_VERSION_TAGGING
#include <QWidget>

#include <algorithm>
#include <mutex>
#include <utility>

namespace Talvenor {

namespace {

// The mutex guards the creators. A vector of pairs keeps registration order, which a map keyed by
// id would lose; registerHandler() keeps the ids unique.
struct HandlerRegistry
{
	std::mutex mutex;
	std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>> creators;
};

HandlerRegistry& handlers()
{
	// Built on first use, so a registration made while other files' static objects are still being
	// constructed finds it ready.
	static HandlerRegistry registry;
	return registry;
}

}

DataDisplayHandler::~DataDisplayHandler() = default;

bool DataDisplayHandler::handlesType(const Data*) const
{
	return false;
}

bool DataDisplayHandler::canBeShownInView(const Data*, const GUI::View&) const
{
	return false;
}

void DataDisplayHandler::show(Data*, GUI::View&) {}

void DataDisplayHandler::hide(Data*, GUI::View&) {}

void DataDisplayHandler::onViewDeleted(GUI::View&) {}

std::unique_ptr<QWidget> DataDisplayHandler::createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) const
{
	return nullptr;
}

bool DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator)
{
	if (id.empty() || !creator)
	{
		Log::error("Core.DataDisplayHandlerFactory", "Cannot register a display handler without id or creator");
		return false;
	}
	HandlerRegistry& r = handlers();
	std::lock_guard lock(r.mutex);
	for (auto& entry : r.creators)
		if (entry.first == id)
		{
			entry.second = std::move(creator);
			return true;
		}
	r.creators.emplace_back(id, std::move(creator));
	return true;
}

bool DataDisplayHandlerFactory::unregisterHandler(const std::string& id)
{
	HandlerRegistry& r = handlers();
	std::lock_guard lock(r.mutex);
	return std::erase_if(r.creators, [&](const auto& entry) { return entry.first == id; }) > 0;
}

bool DataDisplayHandlerFactory::isRegistered(const std::string& id)
{
	HandlerRegistry& r = handlers();
	std::lock_guard lock(r.mutex);
	return std::any_of(r.creators.begin(), r.creators.end(), [&](const auto& entry) { return entry.first == id; });
}

std::vector<std::string> DataDisplayHandlerFactory::registeredIds()
{
	HandlerRegistry& r = handlers();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> ids;
	for (const auto& entry : r.creators)
		ids.push_back(entry.first);
	return ids;
}

std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(const std::string& id)
{
	// The creator runs outside the lock: the mutex is not recursive, so a creator that itself used
	// this factory would otherwise deadlock.
	Creator creator;
	{
		HandlerRegistry& r = handlers();
		std::lock_guard lock(r.mutex);
		for (const auto& entry : r.creators)
			if (entry.first == id)
				creator = entry.second;
	}
	return creator ? creator() : nullptr;
}

std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::createFor(const Data* data)
{
	if (!data)
		return nullptr;
	std::vector<Creator> creators;
	{
		HandlerRegistry& r = handlers();
		std::lock_guard lock(r.mutex);
		for (const auto& entry : r.creators)
			creators.push_back(entry.second);
	}
	// A handler is made just to be asked, and is destroyed when it declines. If the second of
	// three creators fits, the first one's handler is gone and the third is never called.
	for (const Creator& creator : creators)
		if (auto handler = creator(); handler && handler->handlesType(data))
			return handler;
	return nullptr;
}

}
