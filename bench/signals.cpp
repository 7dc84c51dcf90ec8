// Signal emission against the plain reference of calling the same std::function objects from a
// vector, and a count of heap allocations per emission (expected 0).
#include "host/core/Signal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

// Kept out of line so that the compiler does not pair an inlined free() with a new-expression.
[[gnu::noinline]] void release(void* p) noexcept
{
	std::free(p);
}

}

// Every allocation of the program, the signal library included, passes through here.
void* operator new(std::size_t size)
{
	g_allocations.fetch_add(1, std::memory_order_relaxed);
	if (void* p = std::malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
	release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
	release(p);
}

namespace {

class Listener : public Talvenor::SignalReceiver
{
public:
	void onValue(int value) { m_sum += value; }
	std::int64_t sum() const { return m_sum; }

private:
	std::int64_t m_sum = 0;
};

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
	auto listeners = makeListeners(state.range(0));
	Talvenor::Signal<int> signal;
	for (auto& l : listeners)
		signal.connect(l.get(), callOn(l.get()));

	int value = 0;
	for (auto _ : state)
		signal.emitSignal(++value);
	benchmark::DoNotOptimize(listeners.front()->sum());
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignalEmit)->Arg(1)->Arg(10)->Arg(100);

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
	const std::uint64_t beforeSetup = g_allocations.load();
	for (auto& l : listeners)
		signal.connect(l.get(), callOn(l.get()));
	const std::uint64_t setup = g_allocations.load() - beforeSetup;

	int value = 0;
	const std::uint64_t before = g_allocations.load();
	for (auto _ : state)
		signal.emitSignal(++value);
	const std::uint64_t during = g_allocations.load() - before;

	benchmark::DoNotOptimize(listeners.front()->sum());
	state.counters["allocations_per_emit"] = benchmark::Counter(double(during), benchmark::Counter::kAvgIterations);
	state.counters["setup_allocations"] = double(setup);
}
BENCHMARK_TEMPLATE(BM_EmitAllocations, Talvenor::Signal<int>)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK_TEMPLATE(BM_EmitAllocations, Talvenor::SignalImpl<true, int>)->Arg(1)->Arg(10)->Arg(100);

}

BENCHMARK_MAIN();
