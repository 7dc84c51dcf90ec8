/*
 * Ties a fitting's panel to the panel of its mesh registration and to a dialog for manual
 * optimisation. The fitting's signal leads to embedMeshRegistrationPanel, which replaces the
 * embedded panel each time. The check box leads to onManualOptimizationToggled, which makes the
 * dialog on demand, and the dialog's run signal leads to runManually. A manual run first claims
 * the fitting with tryBeginRun and gives it back with endRun.
 */
#include "shape_model/ui/ASC2D3DRegistrationController.h"

#include "shape_model/ASC2D3DRegistration.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/gui/ControllerDecorator.h"
#include "host/gui/FactoryRegistry.h"
#include "host/gui/Mesh2D3DRegistrationController.h"
#include "host/gui/OptimizationDialog.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace Talvenor {

namespace {

const std::string kASC2D3DRegistrationControllerCategory;

}

ASC2D3DRegistrationController::ASC2D3DRegistrationController(ASC2D3DRegistration& algorithm)
	: DefaultAlgorithmController(&algorithm, {}, true, false)
	, m_fitting(&algorithm)
{
}

ASC2D3DRegistrationController::~ASC2D3DRegistrationController()
{
	m_dialog.reset();
	// The application lets go of the panel before it is deleted, but only if it still shows this
	// one; another controller's panel is left in place.
	if (application() && m_embedded && application()->embeddedController() == m_embedded.get())
		application()->showEmbeddedController(nullptr);
	m_embedded.reset();
}

void ASC2D3DRegistrationController::init()
{
	if (isInitialized())
		return;
	DefaultAlgorithmController::init();
	// Connected before the check below, so a mesh registration that already exists takes the same
	// path as a later one. The check box does not exist yet at that point, so the panel is
	// appended and the box lands beneath it.
	m_fitting->signalMeshRegistrationCreated.connect(static_cast<SignalReceiver*>(this), [this] { embedMeshRegistrationPanel(); });
	if (m_fitting->meshRegistration)
		m_fitting->signalMeshRegistrationCreated.emitSignal();

	m_manual = new QCheckBox(tr("Manual optimization"));
	connect(m_manual, &QCheckBox::clicked, this, &ASC2D3DRegistrationController::onManualOptimizationToggled);
	layout()->addWidget(m_manual, 0);
}

void ASC2D3DRegistrationController::embedMeshRegistrationPanel()
{
	std::unique_ptr<AlgorithmController> made(FactoryRegistry::get().createAlgorithmController(m_fitting->meshRegistration.get()));
	auto* expected = dynamic_cast<CT::Mesh2D3DRegistrationController*>(made.get());
	if (expected)
		made.release();
	// Anything else the registry made is deleted with `made`.
	std::unique_ptr<CT::Mesh2D3DRegistrationController> previous = std::move(m_embedded);
	// The old panel lives on in `previous` until the application has been handed the new one, or
	// null.
	m_embedded.reset(expected);
	if (m_embedded)
	{
		// Above the check box once that exists.
		const int at = m_manual ? layout()->indexOf(m_manual) : -1;
		// An index of -1 makes Qt append the widget.
		layout()->insertWidget(at, m_embedded.get());
	}
	if (application())
		application()->showEmbeddedController(m_embedded.get());
	else if (m_embedded)
		m_embedded->init();
	previous.reset();
	if (m_embedded)
		if (auto* decorator = dynamic_cast<DefaultControllerDecorator*>(m_embedded->getDecorator()))
		{
			decorator->setResizable(false);
			decorator->setExpanded(false);
		}
}

void ASC2D3DRegistrationController::onManualOptimizationToggled(bool ticked)
{
	// Once made, the dialog is only shown or hidden, so its run signal is connected a single time.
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
	// A failed claim returns before the guard below exists, so endRun is not called for a run that
	// belongs to someone else.
	if (!m_fitting->tryBeginRun())
	{
		Log::warning(kASC2D3DRegistrationControllerCategory, "The fitting is already running");
		return;
	}
	// The fitting is free again however this ends.
	const std::unique_ptr<ASC2D3DRegistration, void (*)(ASC2D3DRegistration*)> running(m_fitting, [](ASC2D3DRegistration* f) { f->endRun(); });
	if (!m_fitting->isPrepared())
	{
		Log::warning(kASC2D3DRegistrationControllerCategory, "Manual optimization needs a prepared structure");
		return;
	}
	std::shared_ptr<Optimizer> opt = m_dialog->createOptimizer(true);
	opt->progress = m_fitting->progress();
	opt->progressText = "Optimizing manually";
	opt->showProgress = true;
	// Installed ahead of beforeOptimization, so the fitting already holds the optimiser about to
	// run; `running` calls endRun only after afterOptimization.
	m_fitting->setOptimizer(opt);
	m_fitting->beforeOptimization();
	opt->run(m_fitting->parameterOptimization->paramBuffer());
	m_fitting->afterOptimization();
}

}
