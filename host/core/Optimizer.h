// A derivative-free minimiser (NLopt underneath): Nelder-Mead by default, BOBYQA on request.
//
// run() starts from the caller's point, stops at the evaluation cap, when a step changes the
// point or the value by less than the relative tolerance, when the progress is cancelled or when
// requestStop() is called (from the cost function or another thread). Whatever stopped it, the
// best point found is written back and the cost function evaluated there once more, so that what
// the function drives shows that point. A non-finite cost counts as a very large one, and the cost
// function must not throw: nothing is let through the C library's callback.
#pragma once

#include "host/core/Progress.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Talvenor {

class Optimizer
{
public:
	enum class Method
	{
		NelderMead,
		Bobyqa
	};

	explicit Optimizer(Method method = Method::NelderMead);

	Method method() const { return m_method; }
	void setMethod(Method method) { m_method = method; }

	// The cost to minimise; its argument has dimension() numbers.
	void setCostFunction(std::function<double(const std::vector<double>&)> cost) { m_cost = std::move(cost); }
	bool hasCostFunction() const { return static_cast<bool>(m_cost); }
	void setDimension(int dimension) { m_dimension = dimension; }
	int dimension() const { return m_dimension; }
	// The first simplex (or trust region) size, the same in every coordinate.
	void setInitialStep(double step) { m_initialStep = step; }
	double initialStep() const { return m_initialStep; }

	int maxEvaluations = 1000;
	double tolerance = 1e-6;
	Progress* progress = nullptr;
	// Whether the run logs its end (level 2, category "Core.Optimizer").
	bool logResult = true;
	// Whether the run shows a task of maxEvaluations steps on `progress`, advanced per evaluation
	// and titled progressText (the description when empty); cancelling that task stops the run.
	bool showProgress = false;
	std::string progressText;

	// "Nelder-Mead (at most N evaluations)" or the same for BOBYQA.
	std::string description() const;

	// False, with a level-4 message and `x` untouched, without a cost function, for a point of
	// another length than dimension() or for an empty problem; true once a run took place.
	bool run(std::vector<double>& x);
	void requestStop() { m_stopRequested = true; }

	int evaluations() const { return m_evaluations; }
	double bestValue() const { return m_bestValue; }
	bool wasStopped() const { return m_stopped; }

	static constexpr double nonFiniteCost = 1e30;

private:
	static double callback(unsigned n, const double* x, double* gradient, void* data);

	Method m_method;
	std::function<double(const std::vector<double>&)> m_cost;
	int m_dimension = 0;
	double m_initialStep = 1.0;
	std::atomic<bool> m_stopRequested = false;
	bool m_stopped = false;
	int m_evaluations = 0;
	double m_bestValue = 0.0;
	std::vector<double> m_best;
	std::vector<double> m_scratch;
	void* m_handle = nullptr;
	Progress::Task* m_task = nullptr;
};

}
