// Signal emission against the plain reference of calling the same std::function objects from a
// vector, and a count of heap allocations per emission (expected 0).
#include "host/core/Signal.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Adds up what it receives, so that every delivery has an effect the benchmark can read back.
class Listener : public Talvenor::SignalReceiver
{
public:
	void onValue(int value) { m_sum += value; }
	std::int64_t sum() const { return m_sum; }

private:
	// 64 bits, because the values rise by one per emission: 100000 emissions already sum to
	// 5000050000.
	std::int64_t m_sum = 0;
};

// Each listener has its own heap object, so the raw pointers held by the callbacks stay valid when
// the vector is moved or grows.
std::vector<std::unique_ptr<Listener>> makeListeners(std::int64_t count)
{
	std::vector<std::unique_ptr<Listener>> listeners;
	for (std::int64_t i = 0; i < count; ++i)
		listeners.push_back(std::make_unique<Listener>());
	return listeners;
}

// The callable both variants call: the same lambda, so only the dispatch differs.
std::function<void(int)> callOn(Listener* listener)
{
	return [listener](int value) { listener->onValue(value); };
}

void BM_SignalEmit(benchmark::State& state)
{
	// Declared before the signal and therefore destroyed after it, so the receivers outlive their
	// connections.
	auto listeners = makeListeners(state.range(0));
	Talvenor::Signal<int> signal;
	for (auto& l : listeners)
		signal.connect(l.get(), callOn(l.get()));

	int value = 0;
	for (auto _ : state)
		signal.emitSignal(++value);
	benchmark::DoNotOptimize(listeners.front()->sum());
	// Counts deliveries, not emissions: 1000 iterations with 100 listeners are 100000 items.
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignalEmit)->Arg(1)->Arg(10)->Arg(100);

// Same listeners, callables and rising values as BM_SignalEmit, so the items per second of the two
// compare directly.
void BM_ReferenceFunctionLoop(benchmark::State& state)
{
	auto listeners = makeListeners(state.range(0));
	std::vector<std::function<void(int)>> functions;
	for (auto& l : listeners)
		functions.push_back(callOn(l.get()));

	int value = 0;
	for (auto _ : state)
	{
		++value;
		for (auto& f : functions)
			f(value);
	}
	benchmark::DoNotOptimize(listeners.front()->sum());
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceFunctionLoop)->Arg(1)->Arg(10)->Arg(100);

// "allocations_per_emit" must be 0; "setup_allocations" (connecting) shows that the counter counts.
template <class S>
void BM_EmitAllocations(benchmark::State& state)
{
	auto listeners = makeListeners(state.range(0));
	S signal;
	// Read after the listeners exist, so that only the connecting counts as setup.
	const std::uint64_t beforeSetup = BenchSupport::allocationCount();
	for (auto& l : listeners)
		signal.connect(l.get(), callOn(l.get()));
	const std::uint64_t setup = BenchSupport::allocationCount() - beforeSetup;

	int value = 0;
	const std::uint64_t before = BenchSupport::allocationCount();
	for (auto _ : state)
		signal.emitSignal(++value);
	// Read straight after the loop, before the counters below are stored, as adding those may
	// allocate too.
	const std::uint64_t during = BenchSupport::allocationCount() - before;

	benchmark::DoNotOptimize(listeners.front()->sum());
	// kAvgIterations divides the total by the iterations, so occasional allocations still show: 5
	// in 1000 emissions give 0.005.
	state.counters["allocations_per_emit"] = benchmark::Counter(double(during), benchmark::Counter::kAvgIterations);
	state.counters["setup_allocations"] = double(setup);
}
BENCHMARK_TEMPLATE(BM_EmitAllocations, Talvenor::Signal<int>)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK_TEMPLATE(BM_EmitAllocations, Talvenor::SignalImpl<true, int>)->Arg(1)->Arg(10)->Arg(100);

}

BENCHMARK_MAIN();
