/*
 * Searches for the parameters that give a cost function its lowest value, using NLopt without
 * gradients. run() checks the input, clears the state of the previous run and hands `this` to the
 * C library, which calls callback() for each point it tries. callback() keeps the best point
 * itself, and run() takes the answer from there, not from NLopt's output. Stop requests are only a
 * flag: they take effect at the next evaluation, when callback() forces NLopt to end.
 */
#include "host/core/Optimizer.h"

#include "host/core/Log.h"
#include "host/core/Progress.h"

#include <nlopt.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Talvenor {

Optimizer::Optimizer(Method method)
	: m_method(method)
{
}

std::string Optimizer::description() const
{
	return fmt::format("{} (at most {} evaluations)", m_method == Method::Bobyqa ? "BOBYQA" : "Nelder-Mead", maxEvaluations);
}

double Optimizer::callback(unsigned n, const double* x, double* /*gradient*/, void* data)
{
	auto* self = static_cast<Optimizer*>(data);
	self->m_scratch.assign(x, x + n);
	double value = nonFiniteCost;
	try
	{
		value = self->m_cost(self->m_scratch);
	}
	catch (...)
	{
		// A throwing cost function must not unwind through C code; the run ends here.
		self->m_stopRequested = true;
	}
	// NaN compares false with everything and minus infinity would win, so both become 1e30 before
	// the comparison below.
	if (!std::isfinite(value))
		value = nonFiniteCost;
	++self->m_evaluations;
	if (self->m_best.empty() || value < self->m_bestValue)
	{
		self->m_bestValue = value;
		self->m_best = self->m_scratch;
	}
	if (self->m_task)
	{
		self->m_task->incrementStep();
		if (self->m_task->wasCanceled())
			self->m_stopRequested = true;
	}
	if (self->progress && self->progress->wasCanceled())
		self->m_stopRequested = true;
	// Checked after the best point is updated, so the evaluation that ends the run still counts.
	if (self->m_stopRequested)
	{
		self->m_stopped = true;
		nlopt_force_stop(static_cast<nlopt_opt>(self->m_handle));
	}
	return value;
}

bool Optimizer::run(std::vector<double>& x)
{
	if (!m_cost)
	{
		Log::error("Core.Optimizer", "The optimizer has no cost function");
		return false;
	}
	if (m_dimension <= 0 || static_cast<int>(x.size()) != m_dimension)
	{
		Log::error("Core.Optimizer", fmt::format("The optimizer expects {} parameters but was given {}", m_dimension, x.size()));
		return false;
	}
	// A stop requested before this line is forgotten.
	m_stopRequested = false;
	m_stopped = false;
	m_evaluations = 0;
	m_best.clear();
	m_bestValue = std::numeric_limits<double>::infinity();

	const unsigned n = static_cast<unsigned>(m_dimension);
	// BOBYQA needs at least two dimensions in NLopt; a single one falls back to Nelder-Mead.
	const nlopt_algorithm algorithm = (m_method == Method::Bobyqa && n >= 2) ? NLOPT_LN_BOBYQA : NLOPT_LN_NELDERMEAD;
	nlopt_opt opt = nlopt_create(algorithm, n);
	m_handle = opt;
	nlopt_set_min_objective(opt, &Optimizer::callback, this);
	// NLopt takes a cap of zero or less as no limit, hence at least 1.
	nlopt_set_maxeval(opt, std::max(1, maxEvaluations));
	nlopt_set_ftol_rel(opt, tolerance);
	nlopt_set_xtol_rel(opt, tolerance);
	// A step of zero or less becomes 1.0 in every coordinate.
	const std::vector<double> steps(n, m_initialStep > 0.0 ? m_initialStep : 1.0);
	nlopt_set_initial_step(opt, steps.data());

	std::unique_ptr<Progress::Task> task;
	if (showProgress && progress)
		task = progress->addTask(std::max(1, maxEvaluations), progressText.empty() ? description() : progressText);
	m_task = task.get();

	std::vector<double> point = x;
	double value = 0.0;
	const nlopt_result result = nlopt_optimize(opt, point.data(), &value);
	// The steps count the evaluations allowed: a search that settles sooner ends there.
	if (task && !m_stopped)
		task->setCurrentStep(task->steps());
	nlopt_destroy(opt);
	m_handle = nullptr;
	m_task = nullptr;

	if (!m_best.empty())
		x = m_best;
	// The cost function drives the caller's objects: leave them at the best point.
	std::vector<double> last = x;
	// This extra call is not counted in m_evaluations; if it throws, m_bestValue keeps the value
	// from the search.
	try
	{
		m_bestValue = m_cost(last);
	}
	catch (...)
	{
	}
	if (logResult)
		Log::info("Core.Optimizer", fmt::format("{}: {} evaluations, cost {}, NLopt result {}", description(), m_evaluations, m_bestValue, static_cast<int>(result)));
	return true;
}

}
