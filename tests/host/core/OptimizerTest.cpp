// The derivative-free optimiser and the parameter optimisation around it: convergence with both
// methods, refusals, cancellation, non-finite costs and the write-back of the best point.
#include "host/core/Optimizer.h"
#include "host/core/ParameterOptimization.h"
#include "host/core/Progress.h"
#include "host/core/ScalarParameterWrapper.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace Talvenor;

namespace {

double quadratic(const std::vector<double>& x)
{
	return std::pow(x[0] - 1.0, 2) + 3.0 * std::pow(x[1] + 2.0, 2) + std::pow(x[2] - 0.5, 2);
}

}

TEST(Optimizer, BothMethodsFindTheMinimumAndLeaveTheCallerThere)
{
	for (const auto method : {Optimizer::Method::NelderMead, Optimizer::Method::Bobyqa})
	{
		Optimizer opt(method);
		opt.logResult = false;
		opt.tolerance = 1e-10;
		opt.setDimension(3);
		std::vector<double> last;
		opt.setCostFunction([&](const std::vector<double>& x) {
			last = x;
			return quadratic(x);
		});
		std::vector<double> x{0, 0, 0};
		ASSERT_TRUE(opt.run(x));
		EXPECT_NEAR(x[0], 1.0, 1e-3);
		EXPECT_NEAR(x[1], -2.0, 1e-3);
		EXPECT_NEAR(x[2], 0.5, 1e-3);
		// The last evaluation is at the point handed back.
		EXPECT_EQ(last, x);
		EXPECT_LE(opt.evaluations(), opt.maxEvaluations);
	}
	EXPECT_EQ(Optimizer(Optimizer::Method::Bobyqa).description(), "BOBYQA (at most 1000 evaluations)");
}

TEST(Optimizer, RefusesWhatItCannotRun)
{
	Log::CaptureSink log;
	Optimizer opt;
	std::vector<double> x{1.0, 2.0};
	EXPECT_FALSE(opt.run(x));  // no cost function
	opt.setCostFunction([](const std::vector<double>&) { return 0.0; });
	opt.setDimension(3);
	EXPECT_FALSE(opt.run(x));  // wrong length
	EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
	EXPECT_EQ(log.count(Log::Error), 2);
}

TEST(Optimizer, StopsOnCancellationAndSurvivesBadCosts)
{
	Progress progress;
	Optimizer opt;
	opt.logResult = false;
	opt.progress = &progress;
	opt.setDimension(2);
	int calls = 0;
	opt.setCostFunction([&](const std::vector<double>& x) {
		++calls;
		if (calls == 5)
			progress.cancel();
		if (x[0] > 0.5)
			return std::numeric_limits<double>::quiet_NaN();
		if (calls == 3)
			throw std::runtime_error("bad");
		return std::pow(x[0] - 0.4, 2) + x[1] * x[1];
	});
	std::vector<double> x{0.0, 1.0};
	ASSERT_TRUE(opt.run(x));
	EXPECT_TRUE(opt.wasStopped());
	EXPECT_LE(opt.evaluations(), 5);
	EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]));
	EXPECT_LE(x[0], 0.5);
}

// A run that shows its progress: one task, named by the text or else the description, one step
// per evaluation, full when the search ends (also when it settles before its last evaluation),
// gone after the run; cancelling that task alone ends the run.
TEST(Optimizer, ShowsItsRunAsAProgressTask)
{
	for (const auto& [text, maxEvaluations] : {std::pair<std::string, int>{"Optimizing manually", 50}, std::pair<std::string, int>{"", 50},
			 std::pair<std::string, int>{"Settling early", 5000}})
	{
		Progress progress;
		Optimizer opt;
		opt.logResult = false;
		opt.progress = &progress;
		opt.showProgress = true;
		opt.progressText = text;
		opt.maxEvaluations = maxEvaluations;
		opt.setDimension(3);
		std::vector<std::vector<Progress::TaskInfo>> seen;
		opt.setCostFunction([&](const std::vector<double>& x) {
			seen.push_back(progress.tasks());
			return quadratic(x);
		});
		std::vector<double> x{0, 0, 0};
		ASSERT_TRUE(opt.run(x));
		ASSERT_EQ(static_cast<int>(seen.size()), opt.evaluations() + 1);  // and the write-back evaluation
		for (std::size_t i = 0; i < seen.size(); ++i)
		{
			ASSERT_EQ(seen[i].size(), 1u);
			EXPECT_EQ(seen[i][0].title, text.empty() ? opt.description() : text);
			EXPECT_EQ(seen[i][0].steps, maxEvaluations);
			// The write-back evaluation sees the ended search.
			EXPECT_EQ(seen[i][0].currentStep, i + 1 < seen.size() ? static_cast<int>(i) : maxEvaluations) << i;
		}
		if (maxEvaluations == 5000)
		{
			EXPECT_LT(opt.evaluations(), maxEvaluations) << "the search settles first";
		}
		EXPECT_TRUE(progress.tasks().empty());
	}
}

TEST(ParameterOptimization, DrivesTheWrappedValuesAndOutlivesNoOptimizer)
{
	std::vector<double> values{0.0, 0.0, 0.0};
	auto wrappers = std::make_unique<CombinedParameterWrapper>();
	wrappers->add(std::make_unique<ScalarParameterWrapper<std::vector<double>>>(values, "v"));
	std::shared_ptr<Optimizer> opt;
	{
		ParameterOptimization po([&] { return quadratic(values); }, std::move(wrappers));
		opt = po.setupOptimizer(nullptr, 1.0, nullptr);
		ASSERT_TRUE(opt);
		EXPECT_EQ(opt->method(), Optimizer::Method::NelderMead);
		EXPECT_EQ(opt->dimension(), 3);
		opt->logResult = false;
		opt->tolerance = 1e-10;

		values = {0.25, 0.5, 0.75};
		EXPECT_EQ(po.paramBuffer(), values);
		ASSERT_TRUE(opt->run(po.paramBuffer()));
		EXPECT_NEAR(values[0], 1.0, 1e-3);
		EXPECT_NEAR(values[1], -2.0, 1e-3);
		EXPECT_EQ(po.paramBuffer(), values);

		// A longer vector is seen by the next set-up.
		values.push_back(0.0);
		EXPECT_EQ(po.setupOptimizer(opt, 1.0, nullptr), opt);
		EXPECT_EQ(opt->dimension(), 4);
	}
	EXPECT_FALSE(opt->hasCostFunction());
	std::vector<double> x(4, 0.0);
	Log::CaptureSink log;
	EXPECT_FALSE(opt->run(x));
}
