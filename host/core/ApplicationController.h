// The running application as controllers see it: the data model of the session and the panels it
// shows. A panel shown here belongs to the application until it is closed or the application
// ends; it learns its application before its init() runs.
#pragma once

#include "host/core/AnnotationModel.h"
#include "host/core/DataModel.h"
#include "host/core/Utils.h"

#include <memory>
#include <vector>

namespace Talvenor {

class AlgorithmController;

class ApplicationController : private Utils::NotCopyable
{
public:
	ApplicationController();
	~ApplicationController();

	DataModel& dataModel() { return m_dataModel; }
	const DataModel& dataModel() const { return m_dataModel; }
	// The annotations of the main window; they go before the data they may draw.
	AnnotationModel& annotationModel() { return m_annotationModel; }

	// Takes the controller, sets its application, initialises it unless it already is, and keeps
	// it shown; returns it. Null is refused (null result).
	AlgorithmController* showController(std::unique_ptr<AlgorithmController> controller);
	// Destroys a shown controller; false when it is not shown here.
	bool closeController(AlgorithmController* controller);

	// Shows a controller that its owner keeps, such as a panel embedded in another one: sets its
	// application and initialises it unless it already is. One at a time; null shows none. The
	// owner shows none (or another) before it destroys the one shown.
	void showEmbeddedController(AlgorithmController* controller);
	AlgorithmController* embeddedController() const { return m_embedded; }
	// The shown controllers, oldest first.
	std::vector<AlgorithmController*> controllers() const;

private:
	DataModel m_dataModel;
	AnnotationModel m_annotationModel;
	std::vector<std::unique_ptr<AlgorithmController>> m_controllers;
	AlgorithmController* m_embedded = nullptr;
};

}
