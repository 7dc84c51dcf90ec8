// Ties a cost function to the values it depends on: the wrappers say which values an optimiser
// moves, the parameter buffer is the point a run starts from and writes back to.
//
// The optimisers set up here evaluate a point by reading it into the wrappers and calling the
// cost function. A point the wrappers refuse (a non-finite value) is not applied and costs
// Optimizer::nonFiniteCost. When this object goes, the last optimiser it set up loses its cost
// function, so that an optimiser kept elsewhere never calls into freed wrappers.
#pragma once

#include "host/core/CombinedParameterWrapper.h"

#include <functional>
#include <memory>
#include <vector>

namespace Talvenor {

class Optimizer;
class Progress;

class ParameterOptimization
{
public:
	ParameterOptimization(std::function<double()> cost, std::unique_ptr<CombinedParameterWrapper> wrappers);
	~ParameterOptimization();
	ParameterOptimization(const ParameterOptimization&) = delete;
	ParameterOptimization& operator=(const ParameterOptimization&) = delete;

	bool hasCostFunction() const { return static_cast<bool>(m_cost); }
	double evaluate() const { return m_cost ? m_cost() : 0.0; }
	CombinedParameterWrapper& wrappers() { return *m_wrappers; }

	// Prepares `optimizer` (a new Nelder-Mead one when null) for the wrappers' current length,
	// with `initialStep` as its first step and `progress` when given, and returns it.
	std::shared_ptr<Optimizer> setupOptimizer(std::shared_ptr<Optimizer> optimizer, double initialStep, Progress* progress);

	// The wrappers' current values, serialised again into the buffer on every call.
	std::vector<double>& paramBuffer();

private:
	std::function<double()> m_cost;
	std::unique_ptr<CombinedParameterWrapper> m_wrappers;
	std::vector<double> m_buffer;
	std::weak_ptr<Optimizer> m_lastOptimizer;
};

}
