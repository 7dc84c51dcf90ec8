// Stream buffers over memory, so that data-file plug-ins read and write through std streams
// without a copy of the bytes.
//
// MemoryInputBuffer reads bytes owned elsewhere (which must outlive it); positions count from
// the first byte and every position from 0 to the size can be sought.
// VectorOutputBuffer appends to a std::vector<char>; its positions count from the vector's size
// at construction, so a writer sees only its own region. Seeking back inside the written region
// and writing overwrites; seeking past its end fails.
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

class VectorOutputBuffer : public std::streambuf
{
public:
	explicit VectorOutputBuffer(std::vector<char>& target);

	// Bytes of the region written so far.
	std::size_t size() const { return m_target.size() - m_origin; }

protected:
	int_type overflow(int_type c) override;
	std::streamsize xsputn(const char* data, std::streamsize count) override;
	pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
	pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
	std::vector<char>& m_target;
	std::size_t m_origin;
	std::size_t m_position = 0;  // relative to m_origin
};

}
