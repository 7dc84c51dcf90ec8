#include "host/gui/DisplayBase.h"

#include "host/core/DataDisplayHandler.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/View.h"

#include <algorithm>

namespace Talvenor::GUI {

DisplayBase::DisplayBase(DisplayWidget* widget)
	: m_widget(widget)
{
}

DisplayBase::~DisplayBase() = default;

void DisplayBase::addRegisteredHandlers()
{
	for (const std::string& id : DataDisplayHandlerFactory::registeredIds())
		if (auto handler = DataDisplayHandlerFactory::create(id))
			addHandler(std::move(handler));
}

DataDisplayHandler& DisplayBase::addHandler(std::unique_ptr<DataDisplayHandler> handler)
{
	m_handlers.push_back(std::move(handler));
	return *m_handlers.back();
}

DataDisplayHandler* DisplayBase::handlerFor(const Data* data, const View& view) const
{
	for (const auto& handler : m_handlers)
		if (handler->handlesType(data) && handler->canBeShownInView(data, view))
			return handler.get();
	return nullptr;
}

void DisplayBase::refresh()
{
	++m_refreshCount;
	if (m_widget)
		m_widget->update();
}

void DisplayBase::addView(View* view)
{
	m_views.push_back(view);
}

void DisplayBase::removeView(View* view)
{
	std::erase(m_views, view);
}

}
