/*
 * Keeps weak pointers to the host's display and data tree, so a widget that Qt has already
 * destroyed reads as null instead of dangling.
 */
#include "host/gui/GuiAlgorithmController.h"

#include "host/gui/DataWidget.h"

namespace Talvenor {

GuiAlgorithmController::GuiAlgorithmController(Algorithm* algorithm)
	: AlgorithmController(algorithm)
{
}

GuiAlgorithmController::~GuiAlgorithmController() = default;

DisplayWidget* GuiAlgorithmController::display() const
{
	return m_display.data();
}

void GuiAlgorithmController::setDisplay(DisplayWidget* display)
{
	m_display = display;
}

DataWidget* GuiAlgorithmController::dataWidget() const
{
	return m_dataWidget.data();
}

void GuiAlgorithmController::setDataWidget(DataWidget* widget)
{
	m_dataWidget = widget;
}

void GuiAlgorithmController::updateDisplay() const
{
	// The QPointer tests false once its widget has been destroyed.
	if (m_display)
		m_display->update();
}

}
