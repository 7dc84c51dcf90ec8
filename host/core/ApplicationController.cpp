/*
 * Shows panels in two ways: an owned list, and one borrowed pointer for an embedded panel. Both
 * set the application before init() and skip init() for a controller that is already initialised.
 * An owned panel joins the list only after init() has returned.
 */
#include "host/core/ApplicationController.h"

#include "host/core/AlgorithmController.h"

#include <algorithm>

namespace Talvenor {

ApplicationController::ApplicationController() = default;

ApplicationController::~ApplicationController()
{
	// Panels refer to data of the model: close them while the data is still there.
	while (!m_controllers.empty())
		m_controllers.pop_back();
}

AlgorithmController* ApplicationController::showController(std::unique_ptr<AlgorithmController> controller)
{
	if (!controller)
		return nullptr;
	controller->setApplication(this);
	if (!controller->isInitialized())
		controller->init();
	m_controllers.push_back(std::move(controller));
	// The pointer survives growth of the list, since the vector moves the owning pointers and not
	// the controllers.
	return m_controllers.back().get();
}

bool ApplicationController::closeController(AlgorithmController* controller)
{
	auto it = std::find_if(m_controllers.begin(), m_controllers.end(), [controller](const auto& c) { return c.get() == controller; });
	if (it == m_controllers.end())
		return false;
	// Keeps the controller alive until its entry is erased; it is destroyed on return.
	std::unique_ptr<AlgorithmController> closing = std::move(*it);
	m_controllers.erase(it);
	return true;
}

void ApplicationController::showEmbeddedController(AlgorithmController* controller)
{
	// Replaces the previous pointer without destroying that controller, and is set before init()
	// runs.
	m_embedded = controller;
	if (!controller)
		return;
	controller->setApplication(this);
	if (!controller->isInitialized())
		controller->init();
}

std::vector<AlgorithmController*> ApplicationController::controllers() const
{
	std::vector<AlgorithmController*> out;
	for (const auto& c : m_controllers)
		out.push_back(c.get());
	return out;
}

}
