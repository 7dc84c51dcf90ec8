/*
 * Serves stream reads from a get area laid over one window, which is either the caller's whole
 * memory range or a reused buffer filled from a file descriptor. Small reads copy out of the
 * window, which refill() moves forward; large file reads bypass it. Both file paths feed
 * addToChecksum(), which skips bytes already counted. A seek past the window is parked as a
 * pending position that settle() carries out at the next read. The first failure stays recorded
 * and stops later reads.
 */
#include "host/io/DataFileInput.h"

#include "host/io/Crc32.h"
#include "host/io/StreamPosition.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace Talvenor {

DataFileInput::DataFileInput(const char* bytes, std::size_t size)
	: m_window(bytes)
	, m_size(bytes ? size : 0)
	, m_filled(static_cast<std::size_t>(m_size))
	, m_end(m_size)
{
	exposeWindow(0);
}

DataFileInput::DataFileInput(int descriptor, std::uint64_t size)
	: m_ownWindow(new char[windowSize])
	, m_descriptor(descriptor)
	, m_size(size)
	, m_end(size)
{
	// Set here and not in the initialiser list: m_window is declared before m_ownWindow, so it
	// would be initialised first.
	m_window = m_ownWindow.get();
	exposeWindow(0);
	if (descriptor < 0)
		fail("the file cannot be read");
}

DataFileInput::~DataFileInput() = default;

bool DataFileInput::fail(const std::string& reason)
{
	if (m_error.empty())
		m_error = reason;
	setg(nullptr, nullptr, nullptr);
	return false;
}

const char* DataFileInput::bytesAt(std::uint64_t at, std::uint64_t size) const
{
	if (!inMemory() || at > m_size || size > m_size - at)
		return nullptr;
	return m_window + at;
}

std::uint64_t DataFileInput::position() const
{
	if (m_pending)
		return m_pendingAt;
	if (!eback())
		return windowEnd();
	return m_windowStart + static_cast<std::uint64_t>(gptr() - eback());
}

void DataFileInput::exposeWindow(std::uint64_t at)
{
	m_pending = false;
	// Never below at, so the get area is not inverted when the view ends before it. With the view
	// ending at 1000 inside a full first window and at = 200, 800 bytes are exposed.
	const std::uint64_t stop = std::max(at, std::min(windowEnd(), m_end));
	char* window = const_cast<char*>(m_window);  // never written through
	setg(window, window + (at - m_windowStart), window + (stop - m_windowStart));
}

void DataFileInput::setView(std::uint64_t origin, std::uint64_t end)
{
	m_origin = origin;
	m_end = std::min(end, m_size);
	if (ok() && !m_pending)
		exposeWindow(position());
}

void DataFileInput::addToChecksum(const char* bytes, std::uint64_t at, std::size_t count)
{
	// Clips the piece to bytes not yet counted: with 200 bytes counted and the end at 250, a piece
	// of 200 bytes at 100 adds bytes 200 to 249.
	const std::uint64_t from = std::max(at, m_checksummed);
	const std::uint64_t to = std::min(at + count, m_checksumEnd);
	if (to <= from)
		return;
	m_crc = Crc32::compute(bytes + (from - at), static_cast<std::size_t>(to - from), m_crc);
	m_checksummed = to;
}

std::uint32_t DataFileInput::checksum()
{
	// A window is otherwise counted when it is left; counting it early does no harm, because
	// m_checksummed skips those bytes later.
	if (!inMemory())
		addToChecksum(m_window, m_windowStart, m_filled);
	return m_crc;
}

bool DataFileInput::readFile(char* into, std::size_t count)
{
	for (std::size_t done = 0; done < count;)
	{
		const ssize_t got = ::read(m_descriptor, into + done, count - done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return fail(std::strerror(errno));
		if (got == 0)
			return fail("the file ended before its size");
		done += static_cast<std::size_t>(got);
	}
	return true;
}

bool DataFileInput::refill()
{
	if (!ok() || inMemory() || windowEnd() >= m_size)
		return false;
	addToChecksum(m_window, m_windowStart, m_filled);
	m_windowStart = windowEnd();
	// Zeroed before the read, so that a failure leaves an empty window and not old bytes under a
	// new position.
	m_filled = 0;
	const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, m_size - m_windowStart));
	if (!readFile(m_ownWindow.get(), n))
		return false;
	m_filled = n;
	return true;
}

bool DataFileInput::settle()
{
	if (!m_pending)
		return ok();
	const std::uint64_t target = m_pendingAt;
	// Reads forward instead of using lseek, so that the skipped bytes reach the checksum.
	while (target > windowEnd())
		if (!refill())
			return ok() ? fail("the file ended before its size") : false;
	exposeWindow(target);
	return true;
}

DataFileInput::int_type DataFileInput::underflow()
{
	if (!settle())
		return traits_type::eof();
	if (gptr() < egptr())
		return traits_type::to_int_type(*gptr());
	// Saved before refill(), which moves m_windowStart while the get pointers stay, so position()
	// would be wrong until exposeWindow().
	const std::uint64_t at = position();
	if (at >= m_end || !refill())
		return traits_type::eof();
	exposeWindow(at);
	return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize DataFileInput::xsgetn(char* data, std::streamsize count)
{
	if (count <= 0 || !settle())
		return 0;
	const std::uint64_t at = position();
	std::uint64_t left = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), at < m_end ? m_end - at : 0);
	const std::uint64_t wanted = left;
	while (left > 0)
	{
		if (gptr() == egptr())
		{
			// The window is used up (the view ends further on): a large read goes straight from
			// the file into its destination and is checksummed there, while still in the cache.
			if (!inMemory() && left >= directReadSize)
			{
				addToChecksum(m_window, m_windowStart, m_filled);
				// Bytes remain in the view, so a used-up get area means the window's end, which is
				// also the file's offset. A read of 600000 bytes then goes in pieces of 262144,
				// 262144 and 75712.
				std::uint64_t from = windowEnd();
				while (left > 0)
				{
					const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, windowSize));
					if (!readFile(data, n))
						return static_cast<std::streamsize>(wanted - left);
					addToChecksum(data, from, n);
					from += n;
					data += n;
					left -= n;
				}
				m_windowStart = from;
				m_filled = 0;
				exposeWindow(from);
				break;
			}
			const std::uint64_t next = position();
			if (!refill())
				break;
			exposeWindow(next);
		}
		const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(egptr() - gptr())));
		std::memcpy(data, gptr(), step);
		// gbump() takes an int, which a step through a large memory range may exceed.
		setg(eback(), gptr() + step, egptr());
		data += step;
		left -= step;
	}
	return static_cast<std::streamsize>(wanted - left);
}

std::streamsize DataFileInput::showmanyc()
{
	if (!ok() || position() >= m_end)
		return -1;
	return egptr() - gptr();
}

bool DataFileInput::seekTo(std::uint64_t at)
{
	if (!ok() || at < m_origin || at > m_end)
		return false;
	if (at < m_windowStart)
	{
		// Behind the window (a plug-in that read its bytes and goes back): they are read again,
		// and counted in the checksum only the first time.
		if (::lseek(m_descriptor, static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at))
			return fail(std::strerror(errno));
		m_windowStart = at;
		m_filled = 0;
		exposeWindow(at);
	}
	else if (at <= windowEnd())
		exposeWindow(at);
	else
	{
		// Nothing is read until the next read asks for it: a reader may look up the end and
		// come back.
		m_pending = true;
		m_pendingAt = at;
		char* window = const_cast<char*>(m_window);
		setg(window, window, window);
	}
	return true;
}

DataFileInput::pos_type DataFileInput::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
	if (!(which & std::ios_base::in) || !ok())
		return invalidStreamPosition;
	const auto end = static_cast<off_type>(m_end - m_origin);
	off_type base = 0;
	if (direction == std::ios_base::cur)
		base = static_cast<off_type>(position() - m_origin);
	else if (direction == std::ios_base::end)
		base = end;
	// Compares with end - offset so that the sum cannot overflow: with end 100 and base 90, an
	// offset of 20 is refused because 90 > 80.
	if ((offset > 0 && base > end - offset) || base + offset < 0)
		return invalidStreamPosition;
	const off_type target = base + offset;
	// A pure position query (offset 0 from the current position) moves nothing, so a pending seek
	// stays pending.
	if (target != base || direction != std::ios_base::cur)
		if (!seekTo(m_origin + static_cast<std::uint64_t>(target)))
			return invalidStreamPosition;
	return pos_type(target);
}

DataFileInput::pos_type DataFileInput::seekpos(pos_type position, std::ios_base::openmode which)
{
	return seekoff(off_type(position), std::ios_base::beg, which);
}

}
