// The panel of the style-sheet inspector: the list of the collection's style sheets with a check
// box each, and the rules of the selected sheet in property editors. Every edit is written back
// through the algorithm at once; the host display is redrawn whenever the display options change
// and after every reload of the panel.
#pragma once

#include "host/gui/GuiAlgorithmController.h"

#include <QWidget>

namespace Talvenor::AnatomyPlugin {

class InspectStyleSheetsAlgorithm;

class InspectStyleSheetsController
	: public QWidget
	, public GuiAlgorithmController
{
	Q_OBJECT

public:
	// A widget without parent and with a vertical layout; the panel is built by init().
	explicit InspectStyleSheetsController(InspectStyleSheetsAlgorithm* algorithm);
	~InspectStyleSheetsController() override;

	// Builds the panel; once only. Without an inspector algorithm there is nothing to show
	// (logged, level 4).
	void init() override;
};

}
