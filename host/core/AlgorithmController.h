// Controllers present an algorithm to the user. These bases hold no GUI: the GUI layer derives
// its panels from them (the standard panel of an algorithm is host/gui/DefaultAlgorithmController).
#pragma once

#include <string>

namespace Talvenor {

class Algorithm;
class ApplicationController;
class IoAlgorithm;

class AlgorithmController
{
public:
	explicit AlgorithmController(Algorithm* algorithm);
	virtual ~AlgorithmController();
	AlgorithmController(const AlgorithmController&) = delete;
	AlgorithmController& operator=(const AlgorithmController&) = delete;

	// The controlled algorithm, not owned.
	Algorithm* algorithm() const { return m_algorithm; }

	// Called once by the host after construction; builds the controller's parts.
	virtual void init();
	bool isInitialized() const { return m_initialized; }

	// The application that shows the controller (its data model, its other panels); null until
	// the host sets it. Not owned.
	ApplicationController* application() const { return m_application; }
	void setApplication(ApplicationController* application) { m_application = application; }

private:
	Algorithm* m_algorithm;
	ApplicationController* m_application = nullptr;
	bool m_initialized = false;
};

// The controller of a file reader or writer: its location, options and a run command.
class IoController : public AlgorithmController
{
public:
	IoController(IoAlgorithm* algorithm, bool computeInBackground = false, bool closeOnSuccess = false);

	IoAlgorithm* ioAlgorithm() const { return m_ioAlgorithm; }
	bool computeInBackground() const { return m_computeInBackground; }
	bool closeOnSuccess() const { return m_closeOnSuccess; }

private:
	IoAlgorithm* m_ioAlgorithm;
	bool m_computeInBackground;
	bool m_closeOnSuccess;
};

}
