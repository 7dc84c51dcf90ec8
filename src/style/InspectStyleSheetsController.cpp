/*
 * Builds the panel in two steps: the constructor makes an empty widget with a layout, and init()
 * fills it with a list model and the widget showing it, then connects their signals to the redraw.
 */
#include "style/InspectStyleSheetsController.h"

#include "style/ASCDisplayOptions.h"
#include "style/InspectStyleSheetsAlgorithm.h"
#include "style/StyleSheetListModel.h"
#include "style/StyleSheetsWidget.h"

#include "host/core/Log.h"

#include <QVBoxLayout>

namespace Talvenor::AnatomyPlugin {

InspectStyleSheetsController::InspectStyleSheetsController(InspectStyleSheetsAlgorithm* algorithm)
	: QWidget(nullptr)
	, GuiAlgorithmController(algorithm)
{
	setLayout(new QVBoxLayout);
}

InspectStyleSheetsController::~InspectStyleSheetsController() = default;

void InspectStyleSheetsController::init()
{
	if (isInitialized())
		return;
	GuiAlgorithmController::init();
	// A null algorithm() also yields null here and takes the same path as a wrong type.
	auto* inspector = dynamic_cast<InspectStyleSheetsAlgorithm*>(algorithm());
	if (!inspector)
	{
		Log::error("", "No style-sheet inspector algorithm to show");
		return;
	}
	auto* model = new detail::StyleSheetListModel(*inspector, this);
	auto* widget = new detail::StyleSheetsWidget(model, this);
	widget->signalReloaded.connect(this, &GuiAlgorithmController::updateDisplay);
	layout()->addWidget(widget);
	// Without a collection the panel is still built.
	if (ASCDisplayOptions* options = inspector->displayOptions())
		options->signalParametersChanged.connect(this, &GuiAlgorithmController::updateDisplay);
}

}
