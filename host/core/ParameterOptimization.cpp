/*
 * Feeds an optimiser's trial points through the wrappers into the cost function, and hands out the
 * wrappers' values as a flat buffer. The installed callback holds a raw pointer to this object, so
 * a weak reference to the last optimiser is kept to take the callback back later.
 */
#include "host/core/ParameterOptimization.h"

#include "host/core/Optimizer.h"

namespace Talvenor {

ParameterOptimization::ParameterOptimization(std::function<double()> cost, std::unique_ptr<CombinedParameterWrapper> wrappers)
	: m_cost(std::move(cost))
	, m_wrappers(wrappers ? std::move(wrappers) : std::make_unique<CombinedParameterWrapper>())
{
}

ParameterOptimization::~ParameterOptimization()
{
	if (auto optimizer = m_lastOptimizer.lock())
		optimizer->setCostFunction({});
}

std::shared_ptr<Optimizer> ParameterOptimization::setupOptimizer(std::shared_ptr<Optimizer> optimizer, double initialStep, Progress* progress)
{
	if (!optimizer)
		optimizer = std::make_shared<Optimizer>();
	optimizer->setDimension(m_wrappers->dim());
	optimizer->setInitialStep(initialStep);
	if (progress)
		optimizer->progress = progress;
	optimizer->setCostFunction([this](const std::vector<double>& x) {
		// The length is compared first because deserialize() reads dim() numbers from a bare
		// pointer.
		if (static_cast<int>(x.size()) != m_wrappers->dim() || !m_wrappers->deserialize(x.data()))
			return Optimizer::nonFiniteCost;
		return m_cost ? m_cost() : 0.0;
	});
	// Skipped when the same optimiser is reused, since clearing it would wipe the callback
	// installed just above.
	if (auto previous = m_lastOptimizer.lock(); previous && previous != optimizer)
		previous->setCostFunction({});
	m_lastOptimizer = optimizer;
	return optimizer;
}

std::vector<double>& ParameterOptimization::paramBuffer()
{
	m_buffer.assign(static_cast<std::size_t>(m_wrappers->dim()), 0.0);
	m_wrappers->serialize(m_buffer.data());
	return m_buffer;
}

}
