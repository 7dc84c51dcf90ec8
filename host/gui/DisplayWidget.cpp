#include "host/gui/DisplayWidget.h"

namespace Talvenor {

DisplayWidget::DisplayWidget(QWidget* parent)
	: QWidget(parent)
{
}

DisplayWidget::~DisplayWidget() = default;

void DisplayWidget::update()
{
	++m_updateCount;
	QWidget::update();
}

}
