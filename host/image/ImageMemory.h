// Memory for image elements. Large blocks are asked of the system in huge pages where it offers
// them: a new volume's first touch then costs a few faults instead of one per 4 KiB page, which
// on a virtual machine took longer than computing the volume.
#pragma once

#include <cstddef>

namespace Talvenor::ImageMemory {

// At least `bytes` bytes aligned for any element type; throws std::bad_alloc like operator new.
void* allocate(std::size_t bytes);
// Gives back a block of `allocate(bytes)`.
void release(void* block, std::size_t bytes) noexcept;

// For std::vector and the like.
template <class T>
struct Allocator
{
	using value_type = T;
	Allocator() = default;
	template <class U>
	Allocator(const Allocator<U>&) noexcept
	{
	}
	T* allocate(std::size_t n) { return static_cast<T*>(ImageMemory::allocate(n * sizeof(T))); }
	void deallocate(T* block, std::size_t n) noexcept { ImageMemory::release(block, n * sizeof(T)); }
	template <class U>
	bool operator==(const Allocator<U>&) const noexcept
	{
		return true;
	}
	template <class U>
	bool operator!=(const Allocator<U>&) const noexcept
	{
		return false;
	}
};

}
