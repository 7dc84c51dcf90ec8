// Holds a step's property editor and announces every layout request of it, so that the list row
// around it can take the editor's new height.
#pragma once

#include "host/core/Signal.h"

#include <QWidget>

namespace Talvenor {
class PropertiesWidget;
}

namespace Talvenor::detail {

class PropertiesWidgetHolder : public QWidget
{
public:
	explicit PropertiesWidgetHolder(QWidget* parent);
	~PropertiesWidgetHolder() override;

	bool eventFilter(QObject* watched, QEvent* event) override;

	PropertiesWidget* propertiesWidget = nullptr;
	Signal<> signalLayoutRequested;
};

}
