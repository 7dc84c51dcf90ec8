// A view of the display the user works in: it carries its GL view (owned) and takes repaint
// requests, which the stand-in counts. Before it goes it announces its end while its GL view
// still lives.
#pragma once

#include "host/core/Signal.h"

#include <memory>

namespace Talvenor {

class GlView;

class InteractiveView
{
public:
	explicit InteractiveView(std::unique_ptr<GlView> glView);
	~InteractiveView();
	InteractiveView(const InteractiveView&) = delete;
	InteractiveView& operator=(const InteractiveView&) = delete;

	GlView* glView() const { return m_glView.get(); }

	void requestUpdate() { ++m_updateRequests; }
	int updateRequests() const { return m_updateRequests; }

	Signal<> signalAboutToBeDeleted;

private:
	std::unique_ptr<GlView> m_glView;
	int m_updateRequests = 0;
};

}
