#include "host/core/AlgorithmController.h"

#include "host/core/Algorithm.h"
#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"

namespace Talvenor {

AlgorithmController::AlgorithmController(Algorithm* algorithm)
	: m_algorithm(algorithm)
{
}

AlgorithmController::~AlgorithmController() = default;

void AlgorithmController::init()
{
	m_initialized = true;
}

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, std::string title, bool computeInBackground,
													   bool closeOnSuccess)
	: AlgorithmController(algorithm)
	, m_title(std::move(title))
	, m_computeInBackground(computeInBackground)
	, m_closeOnSuccess(closeOnSuccess)
{
}

std::string DefaultAlgorithmController::title() const
{
	if (!m_title.empty() || !algorithm())
		return m_title;
	return algorithm()->factoryInfo().name;
}

int DefaultAlgorithmController::onCompute()
{
	if (!algorithm())
	{
		Log::error("Core.AlgorithmController", "No algorithm to compute");
		return Algorithm::Error;
	}
	return algorithm()->runAction("compute");
}

IoController::IoController(IoAlgorithm* algorithm, bool computeInBackground, bool closeOnSuccess)
	: AlgorithmController(algorithm)
	, m_ioAlgorithm(algorithm)
	, m_computeInBackground(computeInBackground)
	, m_closeOnSuccess(closeOnSuccess)
{
}

}
