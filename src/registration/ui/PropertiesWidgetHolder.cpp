/*
 * Turns layout requests of the objects it filters into a signal.
 */
#include "registration/ui/PropertiesWidgetHolder.h"

#include <QEvent>

namespace Talvenor::detail {

PropertiesWidgetHolder::PropertiesWidgetHolder(QWidget* parent)
	: QWidget(parent)
{
}

PropertiesWidgetHolder::~PropertiesWidgetHolder() = default;

bool PropertiesWidgetHolder::eventFilter(QObject*, QEvent* event)
{
	if (event->type() == QEvent::LayoutRequest)
		signalLayoutRequested.emitSignal();
	// Nothing is consumed, so the watched object still handles the event itself.
	return false;
}

}
