// A stream buffer over memory, so that data-file plug-ins read through std streams without a copy
// of the bytes.
//
// MemoryInputBuffer reads bytes owned elsewhere (which must outlive it); positions count from
// the first byte and every position from 0 to the size can be sought.
#pragma once

#include <cstddef>
#include <streambuf>
#include <vector>

namespace Talvenor {

class MemoryInputBuffer : public std::streambuf
{
public:
	MemoryInputBuffer(const char* data, std::size_t size);

	// The bytes from the read position to the end, for readers that take them in place.
	const char* current() const { return gptr(); }
	std::size_t remaining() const { return static_cast<std::size_t>(egptr() - gptr()); }

protected:
	pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
	pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
	std::streamsize showmanyc() override;
};

}
