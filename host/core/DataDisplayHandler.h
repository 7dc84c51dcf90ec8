// Display handlers show data objects in the host's views. The host asks a handler whether it
// takes a data object and whether the data fits a view, then tells it to show or hide the data
// in the view and when a view is deleted, and asks it for a panel of display options; all on the
// GUI thread. The defaults take nothing and show nothing. Handlers are made on demand by creators
// registered under an id with DataDisplayHandlerFactory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace Talvenor {

class Data;

namespace GUI {
class DisplayBase;
class View;
}

class DataDisplayHandler
{
public:
	virtual ~DataDisplayHandler();
	// Whether this handler shows that data object; none by default.
	virtual bool handlesType(const Data* data) const;
	// Whether the data can be shown in that view.
	virtual bool canBeShownInView(const Data* data, const GUI::View& view) const;
	virtual void show(Data* data, GUI::View& view);
	virtual void hide(Data* data, GUI::View& view);
	// The view is going: the handler forgets it without calling it.
	virtual void onViewDeleted(GUI::View& view);
	// A new panel of the data's display options in that view, owned by the caller; none by default.
	virtual std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const;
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
