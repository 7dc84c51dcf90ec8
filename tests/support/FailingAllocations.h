// Lets a test make large allocations fail as they would under a memory limit. Include it in
// exactly one source file of a test executable: it replaces the executable's global operator
// new, which takes its memory from malloc like the library's own, so that the library's deletes
// still match. The nothrow form and the deletes are replaced with it, for allocators that tell
// malloc from new (the address sanitizer's). While a FailLargeAllocations object lives, every request of at least its size
// throws std::bad_alloc. The bytes allocated through new and not yet deleted are counted, so that
// a test can see the most a piece of code held at once (PeakAllocations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace TestSupport {

// Requests of at least this many bytes fail; 0: none fail.
inline std::atomic<std::size_t> failingAllocationSize{0};

// Bytes allocated through new and not deleted yet, as malloc gives them, and the most since the
// last reset.
inline std::atomic<std::int64_t> liveAllocatedBytes{0};
inline std::atomic<std::int64_t> peakAllocatedBytes{0};

inline void countAllocation(void* memory)
{
	const std::int64_t live = liveAllocatedBytes.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(memory)), std::memory_order_relaxed) +
		static_cast<std::int64_t>(::malloc_usable_size(memory));
	std::int64_t peak = peakAllocatedBytes.load(std::memory_order_relaxed);
	while (live > peak && !peakAllocatedBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed))
	{
	}
}

inline void countRelease(void* memory)
{
	if (memory)
		liveAllocatedBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(memory)), std::memory_order_relaxed);
}

// The most bytes held through new at once while the object lives, beyond those held at its start.
class PeakAllocations
{
public:
	PeakAllocations() : m_start(liveAllocatedBytes.load()) { peakAllocatedBytes = m_start; }
	std::int64_t peak() const { return peakAllocatedBytes.load() - m_start; }
	std::int64_t now() const { return liveAllocatedBytes.load() - m_start; }

private:
	std::int64_t m_start;
};

class FailLargeAllocations
{
public:
	explicit FailLargeAllocations(std::size_t from) { failingAllocationSize = from; }
	~FailLargeAllocations() { failingAllocationSize = 0; }
	FailLargeAllocations(const FailLargeAllocations&) = delete;
	FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}

void* operator new(std::size_t size)
{
	const std::size_t from = TestSupport::failingAllocationSize.load(std::memory_order_relaxed);
	if (from != 0 && size >= from)
		throw std::bad_alloc();
	if (void* memory = std::malloc(size != 0 ? size : 1))
	{
		TestSupport::countAllocation(memory);
		return memory;
	}
	throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
	try
	{
		return operator new(size);
	}
	catch (const std::bad_alloc&)
	{
		return nullptr;
	}
}

// Memory from the operator new above is malloc's; the compiler, which cannot know that, would warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void operator delete(void* memory) noexcept
{
	TestSupport::countRelease(memory);
	std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
	TestSupport::countRelease(memory);
	std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
	TestSupport::countRelease(memory);
	std::free(memory);
}

#pragma GCC diagnostic pop
