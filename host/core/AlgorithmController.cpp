/*
 * Holds the state shared by controllers: the algorithm they present and whether init() has run.
 * The file controller keeps the same pointer a second time under its own type.
 */
#include "host/core/AlgorithmController.h"

#include "host/core/Algorithm.h"
#include "host/core/IoAlgorithm.h"

namespace Talvenor {

AlgorithmController::AlgorithmController(Algorithm* algorithm)
	: m_algorithm(algorithm)
{
}

AlgorithmController::~AlgorithmController() = default;

void AlgorithmController::init()
{
	// An override has to call this, or isInitialized() stays false.
	m_initialized = true;
}

IoController::IoController(IoAlgorithm* algorithm, bool computeInBackground, bool closeOnSuccess)
	: AlgorithmController(algorithm)
	, m_ioAlgorithm(algorithm)
	, m_computeInBackground(computeInBackground)
	, m_closeOnSuccess(closeOnSuccess)
{
}

}
