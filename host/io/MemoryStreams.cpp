#include "host/io/MemoryStreams.h"

#include "host/io/StreamPosition.h"

namespace Talvenor {

MemoryInputBuffer::MemoryInputBuffer(const char* data, std::size_t size)
{
	// The get area is never written through: pbackfail() keeps its default, which refuses to
	// put back a character that differs from the stored one.
	char* begin = const_cast<char*>(data);
	setg(begin, begin, begin + (data ? size : 0));
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
	if (!(which & std::ios_base::in))
		return invalidStreamPosition;
	off_type base = 0;
	if (direction == std::ios_base::cur)
		base = gptr() - eback();
	else if (direction == std::ios_base::end)
		base = egptr() - eback();
	const off_type size = egptr() - eback();
	if ((offset > 0 && base > size - offset) || base + offset < 0)
		return invalidStreamPosition;
	setg(eback(), eback() + (base + offset), egptr());
	return pos_type(base + offset);
}

MemoryInputBuffer::pos_type MemoryInputBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
	return seekoff(off_type(position), std::ios_base::beg, which);
}

std::streamsize MemoryInputBuffer::showmanyc()
{
	const std::streamsize left = egptr() - gptr();
	return left > 0 ? left : -1;
}

}
