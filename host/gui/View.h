// A view of the host's display: it draws through its GL view (a slice or volume view; a view may
// have none) and shows data objects through the display's handlers. showData asks the first
// handler that takes the data and fits the view to show it and remembers that handler, which
// hideData then asks to hide it. Deleting a view tells every handler of the display first, then
// the GL view goes. A data object deleted while shown is forgotten. GUI thread only.
#pragma once

#include "host/core/Signal.h"

#include <map>
#include <memory>

namespace Talvenor {

class Data;
class DataDisplayHandler;
class GlView;

namespace GUI {

class DisplayBase;

class View : public SignalReceiver
{
public:
	// The view joins the display, which must outlive it.
	View(DisplayBase& display, std::unique_ptr<GlView> glView);
	~View() override;
	View(const View&) = delete;
	View& operator=(const View&) = delete;

	DisplayBase& display() const { return m_display; }
	GlView* glView() const { return m_glView.get(); }

	// False, and nothing shown, for null data and data no handler shows in this view. Showing data
	// the view shows already asks its handler again.
	bool showData(Data* data);
	// Data the view does not show changes nothing.
	void hideData(const Data* data);
	bool isShown(const Data* data) const { return m_shown.count(data) > 0; }

private:
	DisplayBase& m_display;
	std::unique_ptr<GlView> m_glView;
	std::map<const Data*, DataDisplayHandler*> m_shown;
};

}

}
