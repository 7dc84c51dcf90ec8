/*
 * Routes show and hide requests to the display's handlers and records in m_shown which handler
 * shows which data object. An entry goes when its data is hidden or deleted, or with the view.
 */
#include "host/gui/View.h"

#include "host/core/Data.h"
#include "host/core/DataDisplayHandler.h"
#include "host/gl/GlView.h"
#include "host/gui/DisplayBase.h"

namespace Talvenor::GUI {

View::View(DisplayBase& display, std::unique_ptr<GlView> glView)
	: m_display(display)
	, m_glView(std::move(glView))
{
	m_display.addView(this);
}

View::~View()
{
	m_display.removeView(this);
	// The GL view still exists during these calls, since members are destroyed only after this
	// body.
	for (const auto& handler : m_display.handlers())
		handler->onViewDeleted(*this);
	disconnectAllSignals();
	m_shown.clear();
}

bool View::showData(Data* data)
{
	if (!data)
		return false;
	DataDisplayHandler* handler = nullptr;
	if (auto it = m_shown.find(data); it != m_shown.end())
		handler = it->second;
	else
		handler = m_display.handlerFor(data, *this);
	if (!handler)
		return false;
	// The insertion succeeds only for data not yet recorded, so showing it again adds no second
	// connection.
	if (m_shown.emplace(data, handler).second)
		data->signalDataDeleted.connect(this, [this](const Data* gone) { m_shown.erase(gone); });
	handler->show(data, *this);
	return true;
}

void View::hideData(const Data* data)
{
	auto it = m_shown.find(data);
	if (it == m_shown.end())
		return;
	// Read before the erase, which invalidates the iterator.
	DataDisplayHandler* handler = it->second;
	m_shown.erase(it);
	handler->hide(const_cast<Data*>(data), *this);
}

}
