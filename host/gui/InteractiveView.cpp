/*
 * The end signal goes out in the destructor body, before the members are destroyed.
 */
#include "host/gui/InteractiveView.h"

#include "host/gl/GlView.h"

namespace Talvenor {

InteractiveView::InteractiveView(std::unique_ptr<GlView> glView)
	: m_glView(std::move(glView))
{
}

InteractiveView::~InteractiveView()
{
	signalAboutToBeDeleted.emitSignal();
}

}
