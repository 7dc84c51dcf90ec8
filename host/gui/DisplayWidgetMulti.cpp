#include "host/gui/DisplayWidgetMulti.h"

#include "host/gl/GlObject.h"
#include "host/gl/GlView.h"
#include "host/gui/InteractiveView.h"

namespace Talvenor {

DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
	: DisplayWidget(parent)
{
}

DisplayWidgetMulti::~DisplayWidgetMulti() = default;

void DisplayWidgetMulti::centerOnObject(const GlObject* object, const Data*)
{
	if (!object)
		return;
	const Geometry::AlignedBox box = object->bounds();
	if (box.isEmpty())
		return;
	m_centre = box.center();
	update();
}

void DisplayWidgetMulti::setVisibleData(const DataList& data)
{
	m_visibleData = data;
	update();
}

InteractiveView& DisplayWidgetMulti::addView2D(std::unique_ptr<GlView> glView)
{
	m_views2D.push_back(std::make_unique<InteractiveView>(std::move(glView)));
	return *m_views2D.back();
}

InteractiveView* DisplayWidgetMulti::view2D(int index) const
{
	if (index < 0 || index >= int(m_views2D.size()))
		return nullptr;
	return m_views2D[std::size_t(index)].get();
}

}
