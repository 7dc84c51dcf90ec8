// The panel of the shape-model evaluation: a combo box of the model's structures that carry
// deformation entries and, below it, one slider per deformation entry of the focused structure.
// Slider i sets coefficient i to its value / 100 (-2.0 .. 2.0) and evaluates at once. Choosing a
// structure focuses it in the model (and in the output); every change of the model's focus
// rebuilds the sliders at 0, as the evaluation clears its coefficients then.
#pragma once

#include "host/gui/GuiAlgorithmController.h"

#include <QWidget>

class QComboBox;
class QVBoxLayout;

namespace Talvenor {

class EvaluateLinearShapeModel;

class EvaluateLinearShapeModelController
	: public QWidget
	, public GuiAlgorithmController
{
	Q_OBJECT

public:
	// A widget without parent; the panel is built by init().
	explicit EvaluateLinearShapeModelController(EvaluateLinearShapeModel* algorithm);
	~EvaluateLinearShapeModelController() override;

	// Hands the evaluation's own output to the application's data model (when there is an
	// application), fills the combo box and builds the sliders of the focused structure; once.
	void init() override;

private:
	void onStructureChosen(int index);
	void onFocusChanged();
	void onSliderMoved(int slider, int value);

	EvaluateLinearShapeModel* shapeModelAlgorithm;
	QVBoxLayout* m_layout;
	QComboBox* m_structures = nullptr;
};

}
