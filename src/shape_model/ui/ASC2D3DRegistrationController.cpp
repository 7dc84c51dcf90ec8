#include "shape_model/ui/ASC2D3DRegistrationController.h"

#include "shape_model/ASC2D3DRegistration.h"

#include "host/core/Log.h"
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/gui/Mesh2D3DRegistrationController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace Talvenor {

namespace {

const std::string category;

}

ASC2D3DRegistrationController::ASC2D3DRegistrationController(ASC2D3DRegistration& algorithm)
	: QWidget(nullptr)
	, GuiAlgorithmController(&algorithm)
	, m_fitting(&algorithm)
	, m_layout(new QVBoxLayout)
{
	setLayout(m_layout);
}

ASC2D3DRegistrationController::~ASC2D3DRegistrationController()
{
	m_dialog.reset();
	m_embedded.reset();
}

void ASC2D3DRegistrationController::init()
{
	if (isInitialized())
		return;
	GuiAlgorithmController::init();
	m_fitting->signalMeshRegistrationCreated.connect(static_cast<SignalReceiver*>(this), [this] { embedMeshRegistrationPanel(); });
	if (m_fitting->meshRegistration)
		m_fitting->signalMeshRegistrationCreated.emitSignal();

	m_manual = new QCheckBox(tr("Manual optimization"));
	connect(m_manual, &QCheckBox::clicked, this, &ASC2D3DRegistrationController::onManualOptimizationToggled);
	m_layout->addWidget(m_manual, 0);
}

void ASC2D3DRegistrationController::embedMeshRegistrationPanel()
{
	// Filled in on top of the host's controller registry.
}

void ASC2D3DRegistrationController::onManualOptimizationToggled(bool ticked)
{
	if (m_dialog)
	{
		m_dialog->setVisible(ticked);
		return;
	}
	if (!ticked || !m_fitting->meshRegistration || !m_fitting->optimizer)
		return;
	m_dialog = std::make_unique<OptimizationDialog>(m_fitting->optimizer, this);
	m_dialog->setVisible(true);
	connect(m_dialog.get(), &OptimizationDialog::run, this, &ASC2D3DRegistrationController::runManually);
}

void ASC2D3DRegistrationController::runManually()
{
	if (!m_dialog || !m_fitting->parameterOptimization)
		return;
	if (!m_fitting->tryBeginRun())
	{
		Log::warning(category, "The fitting is already running");
		return;
	}
	if (!m_fitting->isPrepared())
	{
		m_fitting->endRun();
		Log::warning(category, "Manual optimization needs a prepared structure");
		return;
	}
	std::shared_ptr<Optimizer> opt = m_dialog->createOptimizer(true);
	opt->progress = m_fitting->progress();
	opt->progressText = "Optimizing manually";
	opt->showProgress = true;
	m_fitting->setOptimizer(opt);
	m_fitting->beforeOptimization();
	opt->run(m_fitting->parameterOptimization->paramBuffer());
	m_fitting->afterOptimization();
	m_fitting->endRun();
}

}
