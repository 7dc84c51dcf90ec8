#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

// Kept out of line so that the compiler does not pair an inlined free() with a new-expression.
[[gnu::noinline]] void release(void* p) noexcept
{
	std::free(p);
}

}

std::uint64_t BenchSupport::allocationCount()
{
	return g_allocations.load(std::memory_order_relaxed);
}

// Every allocation of the program, its libraries included, passes through here.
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
