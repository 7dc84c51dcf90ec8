#include "host/gui/DefaultAlgorithmController.h"

#include "host/core/Algorithm.h"
#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gui/PropertiesWidget.h"

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace Talvenor {

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, std::string title, bool computeInBackground,
													   bool closeOnSuccess)
	: GuiAlgorithmController(algorithm)
	, m_title(std::move(title))
	, m_computeInBackground(computeInBackground)
	, m_closeOnSuccess(closeOnSuccess)
	, m_layout(new QVBoxLayout(this))
{
	setWindowTitle(QString::fromStdString(this->title()));
}

DefaultAlgorithmController::~DefaultAlgorithmController() = default;

std::string DefaultAlgorithmController::title() const
{
	if (!m_title.empty() || !algorithm())
		return m_title;
	return algorithm()->factoryInfo().name;
}

void DefaultAlgorithmController::init()
{
	if (isInitialized())
		return;
	GuiAlgorithmController::init();
	m_properties = new PropertiesWidget(this);
	m_properties->setObjectName("parameters");
	m_layout->addWidget(m_properties);
	m_compute = new QPushButton("Compute", this);
	m_compute->setObjectName("defaultCompute");
	m_layout->addWidget(m_compute);
	connect(m_compute, &QPushButton::clicked, this, [this] { onCompute(); });
	if (!algorithm())
		return;
	showParameters();
	connect(m_properties, &PropertiesWidget::parameterChanged, this, [this](const std::string&) { writeParameters(); });
	algorithm()->signalParametersChanged.connect(this, [this] {
		if (!m_writing)
			showParameters();
	});
}

void DefaultAlgorithmController::showParameters()
{
	Properties shown;
	algorithm()->configuration(&shown);
	m_properties->setProperties(shown);
}

void DefaultAlgorithmController::writeParameters()
{
	Properties edited;
	algorithm()->configuration(&edited);
	m_properties->writeProperties(edited);
	m_writing = true;
	algorithm()->configure(&edited);
	m_writing = false;
}

int DefaultAlgorithmController::onCompute()
{
	if (!algorithm())
	{
		Log::error("Core.AlgorithmController", "No algorithm to compute");
		return Algorithm::Error;
	}
	const int status = algorithm()->runAction("compute");
	if (status != Algorithm::Success)
		return status;
	OwningDataList kept = postprocessOutput(algorithm()->takeOutput());
	if (!kept.empty())
	{
		if (application())
			application()->dataModel().add(std::move(kept));
		else
			Log::warning("Core.AlgorithmController", "No application to take the output of '" + title() + "'; it is dropped");
	}
	if (m_closeOnSuccess && application())
	{
		// Closing destroys the panel: not from inside its own button's signal.
		QTimer::singleShot(0, this, [this] { application()->closeController(this); });
	}
	return status;
}

OwningDataList DefaultAlgorithmController::postprocessOutput(OwningDataList outputs)
{
	return outputs;
}

}
