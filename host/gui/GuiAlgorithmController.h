// Base of the Qt panels of algorithms. A panel derives from QWidget and from this class: an
// AlgorithmController that receives host signals (its connections end with it) and redraws the
// host display it was given.
#pragma once

#include "host/core/AlgorithmController.h"
#include "host/core/Signal.h"
#include "host/gui/DisplayWidget.h"

#include <QPointer>

namespace Talvenor {

class Algorithm;
class ControllerDecorator;
class DataWidget;

class GuiAlgorithmController
	: public AlgorithmController
	, public SignalReceiver
{
public:
	explicit GuiAlgorithmController(Algorithm* algorithm);
	~GuiAlgorithmController() override;

	// The display the host gave this controller; null when it has none or the display is gone.
	DisplayWidget* display() const;
	// The host's choice; a display destroyed later simply leaves the controller without one.
	void setDisplay(DisplayWidget* display);

	// Redraws the display, when there is one.
	void updateDisplay() const;

	// The application's data tree the host gave this controller; null when it has none or it is
	// gone.
	DataWidget* dataWidget() const;
	void setDataWidget(DataWidget* widget);

	// The frame the host put around the panel (not owned), or null.
	ControllerDecorator* getDecorator() const { return m_decorator; }
	void setDecorator(ControllerDecorator* decorator) { m_decorator = decorator; }

private:
	QPointer<DisplayWidget> m_display;
	QPointer<DataWidget> m_dataWidget;
	ControllerDecorator* m_decorator = nullptr;
};

}
