#include "host/io/MemoryStreams.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Talvenor {

namespace {

const std::streambuf::pos_type invalidPosition = std::streambuf::pos_type(std::streambuf::off_type(-1));

}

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
		return invalidPosition;
	off_type base = 0;
	if (direction == std::ios_base::cur)
		base = gptr() - eback();
	else if (direction == std::ios_base::end)
		base = egptr() - eback();
	const off_type size = egptr() - eback();
	if ((offset > 0 && base > size - offset) || base + offset < 0)
		return invalidPosition;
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

VectorOutputBuffer::VectorOutputBuffer(std::vector<char>& target)
	: m_target(target)
	, m_origin(target.size())
{
}

VectorOutputBuffer::int_type VectorOutputBuffer::overflow(int_type c)
{
	if (traits_type::eq_int_type(c, traits_type::eof()))
		return traits_type::not_eof(c);
	const char byte = traits_type::to_char_type(c);
	return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize VectorOutputBuffer::xsputn(const char* data, std::streamsize count)
{
	if (count <= 0)
		return 0;
	const auto n = static_cast<std::size_t>(count);
	try
	{
		const std::size_t at = m_origin + m_position;
		const std::size_t overwrite = std::min(n, m_target.size() - at);
		if (overwrite > 0)
			std::memcpy(m_target.data() + at, data, overwrite);
		m_target.insert(m_target.end(), data + overwrite, data + n);
	}
	catch (const std::bad_alloc&)
	{
		return 0;
	}
	catch (const std::length_error&)
	{
		return 0;
	}
	m_position += n;
	return count;
}

VectorOutputBuffer::pos_type VectorOutputBuffer::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
	if (!(which & std::ios_base::out))
		return invalidPosition;
	const auto size = static_cast<off_type>(this->size());
	off_type base = 0;
	if (direction == std::ios_base::cur)
		base = static_cast<off_type>(m_position);
	else if (direction == std::ios_base::end)
		base = size;
	if ((offset > 0 && base > size - offset) || base + offset < 0)
		return invalidPosition;
	m_position = static_cast<std::size_t>(base + offset);
	return pos_type(base + offset);
}

VectorOutputBuffer::pos_type VectorOutputBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
	return seekoff(off_type(position), std::ios_base::beg, which);
}

}
