/*
 * Keeps the level list and the registration's nestedIndex in step in both directions. A pick in
 * the list writes nestedIndex; a change of nestedIndex or of the registration makes the follow
 * callback read level and cost on the emitting thread and pass copies through onPanelThread() to
 * showLevel(). Until init() has run, the list is empty and nothing is connected.
 */
#include "host/gui/Mesh2D3DRegistrationController.h"

#include "host/registration/Gl2D3DRegistration.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"
#include "host/registration/XRay2D3DRegistrationAlgorithm.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QThread>

namespace Talvenor::CT {

Mesh2D3DRegistrationController::Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm)
	: QWidget(nullptr)
	, GuiAlgorithmController(algorithm)
	, m_registration(algorithm)
	, m_levels(new QComboBox)
	, m_cost(new QLabel)
{
	auto* layout = new QFormLayout(this);
	layout->addRow(tr("Level"), m_levels);
	layout->addRow(tr("Cost"), m_cost);
}

Mesh2D3DRegistrationController::~Mesh2D3DRegistrationController() = default;

void Mesh2D3DRegistrationController::init()
{
	if (isInitialized())
		return;
	GuiAlgorithmController::init();
	if (!m_registration)
		return;
	XRay2D3DRegistrationAlgorithm& xray = m_registration->xrayRegistration();
	const int count = xray.numberOfNestedRegistrations();
	for (int i = 0; i < count; ++i)
	{
		QString text = tr("Level %1").arg(i);
		if (i == 0)
			text += tr(" (finest)");
		else if (i == count - 1)
			text += tr(" (coarsest)");
		m_levels->addItem(text);
	}
	// Connected after the items are in: adding the first item moves the current index from -1 to
	// 0, which would otherwise overwrite nestedIndex.
	connect(m_levels, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
		if (index >= 0)
			m_registration->xrayRegistration().nestedIndex.setValue(index);
	});
	const SignalReceiver* receiver = this;
	const auto follow = [this] {
		const int level = m_registration->xrayRegistration().nestedIndex.value();
		const double cost = selectedCost();
		onPanelThread([this, level, cost] { showLevel(level, cost); });
	};
	xray.nestedIndex.signalValueChanged.connect(receiver, follow);
	m_registration->signalChanged.connect(receiver, follow);
	showLevel(xray.nestedIndex.value(), selectedCost());
}

double Mesh2D3DRegistrationController::selectedCost() const
{
	XRay2D3DRegistrationAlgorithm& xray = m_registration->xrayRegistration();
	const Gl2D3DRegistration* nested = xray.nestedRegAlg(xray.nestedIndex.value());
	return nested ? nested->lastCost() : 2.0;
}

void Mesh2D3DRegistrationController::onPanelThread(std::function<void()> show)
{
	// A queued call is dropped by Qt if the panel is destroyed before it runs.
	if (QThread::currentThread() == thread())
		show();
	else
		QMetaObject::invokeMethod(this, std::move(show), Qt::QueuedConnection);
}

void Mesh2D3DRegistrationController::showLevel(int level, double cost)
{
	{
		// Without the blocker, showing a level would fire currentIndexChanged and write that level
		// back into nestedIndex.
		const QSignalBlocker blocker(m_levels);
		m_levels->setCurrentIndex(level);
	}
	m_cost->setText(QString::number(cost, 'g', 6));
}

}
