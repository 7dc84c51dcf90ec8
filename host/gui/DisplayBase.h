// The host's display: its views, the display handlers that show data in them (one of each, owned
// here) and a redraw request that goes to the display widget when there is one. GUI thread only.
#pragma once

#include <memory>
#include <vector>

namespace Talvenor {

class Data;
class DataDisplayHandler;
class DisplayWidget;

namespace GUI {

class View;

class DisplayBase
{
public:
	explicit DisplayBase(DisplayWidget* widget = nullptr);
	// Destroys the handlers; the views must be gone before.
	virtual ~DisplayBase();
	DisplayBase(const DisplayBase&) = delete;
	DisplayBase& operator=(const DisplayBase&) = delete;

	// One handler of every creator registered with the DataDisplayHandlerFactory, in registration order.
	void addRegisteredHandlers();
	DataDisplayHandler& addHandler(std::unique_ptr<DataDisplayHandler> handler);
	const std::vector<std::unique_ptr<DataDisplayHandler>>& handlers() const { return m_handlers; }
	// The first handler that takes the data and can show it in the view, or null.
	DataDisplayHandler* handlerFor(const Data* data, const View& view) const;

	const std::vector<View*>& views() const { return m_views; }

	// Asks for a redraw of every view.
	virtual void refresh();
	int refreshCount() const { return m_refreshCount; }

private:
	friend class View;
	void addView(View* view);
	void removeView(View* view);

	DisplayWidget* m_widget;
	std::vector<std::unique_ptr<DataDisplayHandler>> m_handlers;
	std::vector<View*> m_views;
	int m_refreshCount = 0;
};

}

}
