#include "host/gui/GuiAlgorithmController.h"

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

void GuiAlgorithmController::updateDisplay() const
{
	if (m_display)
		m_display->update();
}

}
