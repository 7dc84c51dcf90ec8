#include "host/gui/DisplayWidgetMulti.h"

#include "host/gl/GlObject.h"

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

}
