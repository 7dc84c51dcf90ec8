// Lets a test make large allocations fail as they would under a memory limit. Include it in
// exactly one source file of a test executable: it replaces the executable's global operator
// new, which takes its memory from malloc like the library's own, so that the library's deletes
// still match. The nothrow form and the deletes are replaced with it, for allocators that tell
// malloc from new (the address sanitizer's). While a FailLargeAllocations object lives, every request of at least its size
// throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace TestSupport {

// Requests of at least this many bytes fail; 0: none fail.
inline std::atomic<std::size_t> failingAllocationSize{0};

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
		return memory;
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
	std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
	std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
	std::free(memory);
}

#pragma GCC diagnostic pop
