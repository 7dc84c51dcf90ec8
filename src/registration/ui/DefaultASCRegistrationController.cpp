/*
 * Moves collections from the algorithm into the data model and tracks the output of the last
 * computation. Each announcement runs takeFixed or takeMoving, which claims the collection, places
 * it and then sets the visible data; a claim that yields null ends there. onCompute must clear
 * lastOutput before the base computes, because postprocessOutput fills it only while it is null.
 */
#include "registration/ui/DefaultASCRegistrationController.h"

#include "registration/ASCRegistrationInterface.h"

#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DisplayWidgetMulti.h"

namespace Talvenor {

DefaultASCRegistrationController::DefaultASCRegistrationController(ASCRegistrationInterface& algorithm)
	: DefaultAlgorithmController(&algorithm, {}, true, false)
	, registration(&algorithm)
{
}

DefaultASCRegistrationController::~DefaultASCRegistrationController()
{
	m_suspended.restore();
}

void DefaultASCRegistrationController::init()
{
	if (isInitialized())
		return;
	DefaultAlgorithmController::init();
	registration->signalFixedASCAvailable.connect(this, [this] { takeFixed(); });
	registration->signalMovingASCAvailable.connect(this, [this] { takeMoving(); });
	// Emitted only after connecting, so a collection that already exists takes the same path as a
	// later one.
	if (registration->fixedASC())
		registration->signalFixedASCAvailable.emitSignal();
	if (registration->movingASC())
		registration->signalMovingASCAvailable.emitSignal();
}

Data* DefaultASCRegistrationController::place(std::unique_ptr<AnatomicalStructureCollection> collection, const DataList& beside)
{
	if (!application())
	{
		Log::warning("AnatomyPlugin.ASCRegistration", "No data model to take the collection handed over by the registration; it is dropped");
		return nullptr;
	}
	// Ownership passes to the data model; the returned pointer is only borrowed.
	Data* added = application()->dataModel().add(std::move(collection));
	// With no item or several there is no single place to move to, so the collection stays where
	// the model added it.
	if (beside.size() == 1 && dataWidget())
		dataWidget()->moveDataTo(DataList{added}, beside.getFirst());
	return added;
}

void DefaultASCRegistrationController::showData(const DataList& first, const DataList& second)
{
	auto* multi = dynamic_cast<DisplayWidgetMulti*>(display());
	if (!multi)
		return;
	DataList visible = first;
	for (Data* data : second)
		visible.add(data);
	multi->setVisibleData(visible);
}

void DefaultASCRegistrationController::takeFixed()
{
	std::unique_ptr<AnatomicalStructureCollection> collection = registration->takeFixedASC();
	if (!collection)
		return;
	const DataList fixedData = registration->fixedData();
	if (!place(std::move(collection), fixedData))
		return;
	showData(registration->movingData(), fixedData);
}

void DefaultASCRegistrationController::takeMoving()
{
	std::unique_ptr<AnatomicalStructureCollection> collection = registration->takeMovingASC();
	if (!collection)
		return;
	const DataList movingData = registration->movingData();
	Data* added = place(std::move(collection), movingData);
	if (!added)
		return;
	// application() is not null here, since place would otherwise have returned null.
	if (movingData.size() == 1)
		poseLinkSuspended = m_suspended.suspend(application()->dataModel(), DataList{movingData.getFirst(), added});
	showData(registration->fixedData(), movingData);
}

int DefaultASCRegistrationController::onCompute()
{
	lastOutput = nullptr;
	// Otherwise the later deletion of an earlier output would still run its handler and null the
	// pointer to the new one.
	if (m_lastOutputDeleted)
		m_lastOutputDeleted->disconnect();
	return DefaultAlgorithmController::onCompute();
}

OwningDataList DefaultASCRegistrationController::postprocessOutput(OwningDataList outputs)
{
	// The cast gives null for other kinds of data, so the loop goes on to the first collection;
	// the list keeps ownership.
	for (int i = 0; i < outputs.size() && !lastOutput; ++i)
		lastOutput = dynamic_cast<AnatomicalStructureCollection*>(outputs[i]);
	if (lastOutput)
		m_lastOutputDeleted = lastOutput->signalDataDeleted.connect(this, [this](const Data*) { lastOutput = nullptr; });
	return outputs;
}

}
