#include "host/image/ImageMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace Talvenor::ImageMemory {

namespace {

constexpr std::size_t hugePage = std::size_t(2) << 20;
// Below this, the few 4 KiB faults cost less than rounding the block up to whole huge pages.
constexpr std::size_t hugeFrom = 4 * hugePage;

std::size_t roundedToHugePages(std::size_t bytes)
{
	return (bytes + hugePage - 1) / hugePage * hugePage;
}

}

void* allocate(std::size_t bytes)
{
	if (bytes < hugeFrom)
		return ::operator new(bytes);
	const std::size_t rounded = roundedToHugePages(bytes);
	if (rounded < bytes)
		throw std::bad_alloc();
	void* block = std::aligned_alloc(hugePage, rounded);
	if (!block)
		throw std::bad_alloc();
	// Only advice: where the system has no huge pages the block works as ordinary memory.
	madvise(block, rounded, MADV_HUGEPAGE);
	return block;
}

void release(void* block, std::size_t bytes) noexcept
{
	if (bytes < hugeFrom)
		::operator delete(block);
	else
		std::free(block);
}

}
