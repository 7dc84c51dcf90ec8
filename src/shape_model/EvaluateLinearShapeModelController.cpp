/*
 * Links the combo box and sliders to the evaluation, with the model's focus as the shared state
 * between them. Choosing a combo entry only sets the focus; the selection signal then leads to
 * onFocusChanged(), which aligns the combo box and rebuilds the slider rows, so a focus change
 * from elsewhere takes the same path. A moved slider writes one coefficient, runs compute() and
 * refreshes the display. init() must create the combo box before it connects the signal, because
 * onFocusChanged() uses it unchecked.
 */
#include "shape_model/EvaluateLinearShapeModelController.h"

#include "shape_model/EvaluateLinearShapeModel.h"

#include "collections/AnatomicalStructureCollection.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

namespace Talvenor {

EvaluateLinearShapeModelController::EvaluateLinearShapeModelController(EvaluateLinearShapeModel* algorithm)
	: QWidget(nullptr)
	, GuiAlgorithmController(algorithm)
	, shapeModelAlgorithm(algorithm)
	, m_layout(new QVBoxLayout)
{
	// The widget owns the layout from here on, so the destructor has nothing to delete.
	setLayout(m_layout);
}

EvaluateLinearShapeModelController::~EvaluateLinearShapeModelController() = default;

void EvaluateLinearShapeModelController::init()
{
	if (isInitialized())
		return;
	GuiAlgorithmController::init();
	if (!shapeModelAlgorithm || !shapeModelAlgorithm->model())
	{
		Log::error("", "No shape model to show");
		return;
	}
	// Without an application there is no data model to hold the output: it stays with the
	// evaluation, which still writes into it.
	if (application())
		application()->dataModel().add(shapeModelAlgorithm->takeOutput(), "", nullptr);

	AnatomicalStructureCollection& model = *shapeModelAlgorithm->model();
	m_structures = new QComboBox;
	for (const AnatomicalStructure* structure : std::as_const(model).anatomicalStructures())
	{
		// Skipped structures make combo rows and model indices differ: with A, B (no deformations)
		// and C, row 1 is C but its model index is 2. Lookups between the two therefore go by
		// identifier.
		if (structure->deformations().size() == 0)
			Log::warning("", "No shape model for structure " + structure->identifier() + ", skipping");
		else
			m_structures->addItem(QString::fromStdString(structure->identifier()));
	}
	m_layout->addWidget(m_structures);
	// Connected after filling, because Qt selects row 0 when the first item is added, and that
	// would change the model's focus.
	connect(m_structures, qOverload<int>(&QComboBox::currentIndexChanged), this, &EvaluateLinearShapeModelController::onStructureChosen,
			Qt::DirectConnection);
	model.signalSelectionChanged.connect(static_cast<SignalReceiver*>(this), [this] { onFocusChanged(); });
	// Emitted by hand to build the sliders for the focus the model already has.
	model.signalSelectionChanged.emitSignal();
}

void EvaluateLinearShapeModelController::onStructureChosen(int index)
{
	AnatomicalStructureCollection* model = shapeModelAlgorithm->model();
	if (!model)
		return;
	const std::string identifier = m_structures->itemText(index).toStdString();
	const int k = model->anatomicalStructureIndex(model->anatomicalStructureByIdentifier(identifier));
	if (model->focus() == k)
		return;
	model->setFocus(k);
	// The same index is used for the output, which relies on both collections listing their
	// structures in the same order.
	if (AnatomicalStructureCollection* output = shapeModelAlgorithm->output())
		output->setFocus(k);
}

void EvaluateLinearShapeModelController::onFocusChanged()
{
	AnatomicalStructureCollection* model = shapeModelAlgorithm->model();
	if (!model)
		return;
	const int focus = model->focus();
	const bool focused = focus >= 0 && focus < model->numAnatomicalStructures();
	const AnatomicalStructure* structure = focused ? model->anatomicalStructure(focus) : nullptr;

	// A focused structure without deformations is not in the combo box, so findText() gives -1 and
	// the box shows no selection.
	const int item = structure ? m_structures->findText(QString::fromStdString(structure->identifier()), Qt::MatchExactly) : -1;
	if (m_structures->currentIndex() != item)
	{
		// Without the blocker, setCurrentIndex() would call onStructureChosen() and could move the
		// focus that is just being followed; for item -1 it would look up an empty text.
		const QSignalBlocker blocker(m_structures);
		m_structures->setCurrentIndex(item);
	}

	// Item 0 is the combo box and stays. takeAt() releases the item but not its widget, so both
	// are deleted; the row widget takes its label and slider with it.
	while (m_layout->count() > 1)
	{
		QLayoutItem* layoutItem = m_layout->takeAt(1);
		delete layoutItem->widget();
		delete layoutItem;
	}
	// Counts all deformation entries, whatever their keys: three entries give sliders pca_0 to
	// pca_2, and one without a matching key is marked "(none)".
	const int sliders = structure ? static_cast<int>(structure->deformations().size()) : 0;
	for (int i = 0; i < sliders; ++i)
	{
		// Each slider in a row with the name of its mode, so that a user sees which it moves.
		const std::string mode = "pca_" + std::to_string(i);
		auto* row = new QWidget;
		auto* rowLayout = new QHBoxLayout(row);
		rowLayout->setContentsMargins(0, 0, 0, 0);
		auto* name = new QLabel(QString::fromStdString(structure->deformations().has(mode) ? mode : mode + " (none)"));
		name->setObjectName(QString::fromStdString("mode " + std::to_string(i)));
		rowLayout->addWidget(name);
		auto* slider = new QSlider(Qt::Horizontal);
		slider->setMinimum(-200);
		slider->setMaximum(200);
		slider->setValue(0);
		rowLayout->addWidget(slider, 1);
		m_layout->addWidget(row);
		// Connected after setValue(0), so building a row evaluates nothing.
		connect(slider, &QSlider::valueChanged, this, [this, i](int value) { onSliderMoved(i, value); }, Qt::DirectConnection);
	}
}

void EvaluateLinearShapeModelController::onSliderMoved(int slider, int value)
{
	// Works on a copy and sets the whole vector, which keeps the other sliders' coefficients.
	// Slider 3 at 150 on an empty vector gives {0, 0, 0, 1.5}.
	std::vector<double> c = shapeModelAlgorithm->coefficients;
	if (c.size() <= static_cast<std::size_t>(slider))
		c.resize(static_cast<std::size_t>(slider) + 1, 0.0);
	c[static_cast<std::size_t>(slider)] = value / 100.0;
	shapeModelAlgorithm->coefficients.setValue(std::move(c));
	shapeModelAlgorithm->compute();
	updateDisplay();
}

}
