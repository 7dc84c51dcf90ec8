/*
 * Collects output in one fixed window and hands it to a vector or a file descriptor whenever the
 * window is full. Appending uses the ordinary streambuf put area; a seek back removes that area,
 * so single characters and blocks alike then reach xsputn() and patch(). The positions stay
 * ordered as m_windowStart <= m_checksummed <= size(), so bytes not yet checksummed are still in
 * the window. flushWindow() keeps that order by calling syncChecksum() before it lets the window
 * go. finish() must be called for the last bytes, since the destructor writes nothing.
 */
#include "host/io/DataFileOutput.h"

#include "host/io/Crc32.h"
#include "host/io/StreamPosition.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace Talvenor {

DataFileOutput::DataFileOutput(std::vector<char>& target)
	: m_vector(&target)
	, m_vectorOrigin(target.size())
	, m_window(new char[windowSize])
{
	resetWindow(0);
}

DataFileOutput::DataFileOutput(int descriptor)
	: m_descriptor(descriptor)
	, m_window(new char[windowSize])
{
	resetWindow(0);
	if (descriptor < 0 || ::ftruncate(descriptor, 0) != 0)
		fail("the file cannot be written");
}

DataFileOutput::~DataFileOutput() = default;

bool DataFileOutput::fail(const std::string& reason)
{
	// The first reason is kept, as later failures may only follow from it.
	if (m_error.empty())
		m_error = reason;
	return false;
}

void DataFileOutput::resetWindow(std::size_t filled)
{
	m_overwriting = false;
	// setp() puts the write pointer at the window's start, so pbump() has to move it past the
	// bytes that are kept. windowSize is 262144, which fits pbump()'s int.
	setp(m_window.get(), m_window.get() + windowSize);
	pbump(static_cast<int>(filled));
}

void DataFileOutput::seekToEnd()
{
	if (m_overwriting)
		resetWindow(m_filled);
}

void DataFileOutput::syncChecksum()
{
	// With the window starting at 1000, 1040 bytes checksummed and an end of 1100, this adds 60
	// bytes from window offset 40. Without an open range the position still moves on, so these
	// bytes never count for a range opened later.
	const std::uint64_t end = size();
	if (!m_ranges.empty() && end > m_checksummed)
		m_ranges.back().crc = Crc32::compute(m_window.get() + (m_checksummed - m_windowStart), static_cast<std::size_t>(end - m_checksummed),
											 m_ranges.back().crc);
	m_checksummed = end;
}

bool DataFileOutput::flushWindow()
{
	if (!ok())
		return false;
	syncChecksum();
	const std::size_t n = filled();
	const bool overwriting = m_overwriting;
	if (n > 0 && !targetAppend(m_window.get(), n))
		return false;
	m_windowStart += n;
	// While a seek back is pending the put area must stay null, so only the count of window bytes
	// is cleared and m_cursor stays valid.
	if (overwriting)
		m_filled = 0;
	else
		resetWindow(0);
	return true;
}

DataFileOutput::int_type DataFileOutput::overflow(int_type c)
{
	if (traits_type::eq_int_type(c, traits_type::eof()))
		return traits_type::not_eof(c);
	const char byte = traits_type::to_char_type(c);
	return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize DataFileOutput::xsputn(const char* data, std::streamsize count)
{
	if (count <= 0 || !ok())
		return 0;
	auto n = static_cast<std::size_t>(count);
	if (m_overwriting)
	{
		// A write that crosses the end is split: with size 100, cursor 90 and 30 bytes, 10
		// overwrite and 20 are appended.
		const std::size_t inside = static_cast<std::size_t>(std::min<std::uint64_t>(n, size() - m_cursor));
		if (!overwrite(data, inside))
			return 0;
		data += inside;
		n -= inside;
		if (n == 0)
			return count;
		seekToEnd();
	}
	while (n > 0)
	{
		if (pptr() == epptr() && !flushWindow())
			return 0;
		const std::size_t step = std::min(n, static_cast<std::size_t>(epptr() - pptr()));
		std::memcpy(pptr(), data, step);
		pbump(static_cast<int>(step));
		data += step;
		n -= step;
	}
	return count;
}

bool DataFileOutput::overwrite(const char* data, std::size_t count)
{
	if (!patch(m_cursor, data, count))
		return false;
	m_cursor += count;
	if (m_cursor == size())
		seekToEnd();
	return true;
}

DataFileOutput::pos_type DataFileOutput::seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which)
{
	if (!(which & std::ios_base::out) || !ok())
		return invalidStreamPosition;
	const auto end = static_cast<off_type>(size() - m_origin);
	off_type base = 0;
	if (direction == std::ios_base::cur)
		base = static_cast<off_type>((m_overwriting ? m_cursor : size()) - m_origin);
	else if (direction == std::ios_base::end)
		base = end;
	// Comparing with end - offset keeps a large positive offset from overflowing the sum. With end
	// 100 and base 80, an offset of 30 is refused because 80 > 70.
	if ((offset > 0 && base > end - offset) || base + offset < 0)
		return invalidStreamPosition;
	const off_type target = base + offset;
	if (target == end)
		seekToEnd();
	else
	{
		if (!m_overwriting)
		{
			// filled() reads the put pointers until m_overwriting is set, so the count must be
			// saved before the flag changes and setp() clears them.
			m_filled = filled();
			m_overwriting = true;
			setp(nullptr, nullptr);
		}
		m_cursor = m_origin + static_cast<std::uint64_t>(target);
	}
	return pos_type(target);
}

DataFileOutput::pos_type DataFileOutput::seekpos(pos_type position, std::ios_base::openmode which)
{
	return seekoff(off_type(position), std::ios_base::beg, which);
}

bool DataFileOutput::patch(std::uint64_t at, const void* bytes, std::size_t count)
{
	if (!ok())
		return false;
	if (at > size() || count > size() - at)
		return false;
	const auto* now = static_cast<const char*>(bytes);

	// Bytes already checksummed: correct the checksum of the range that took them, piece by piece
	// (a range holds the bytes up to the start of the range inside it, or up to m_checksummed).
	constexpr std::size_t piece = 4096;
	char before[piece];
	for (std::uint64_t p = at; p < std::min<std::uint64_t>(at + count, m_checksummed);)
	{
		// Finds the innermost range that starts at or before p. With ranges at 0 and 100 and 300
		// bytes checksummed, 20 bytes at 90 become two pieces: 10 for the outer range, which ends
		// at 100, then 10 for the inner one, with 190 bytes behind them.
		std::size_t r = m_ranges.size();
		while (r > 0 && m_ranges[r - 1].start > p)
			--r;
		const std::uint64_t rangeEnd = r < m_ranges.size() ? m_ranges[r].start : m_checksummed;
		const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({at + count, rangeEnd, p + piece}) - p);
		if (r > 0)
		{
			if (p >= m_windowStart)
				std::memcpy(before, m_window.get() + (p - m_windowStart), n);
			else if (!targetRead(p, before, n))
				return false;
			Range& range = m_ranges[r - 1];
			range.crc = Crc32::replace(range.crc, before, now + (p - at), n, rangeEnd - (p + n));
		}
		p += n;
	}

	// Then the bytes themselves, in the window or already in the target.
	const std::uint64_t inTarget = at < m_windowStart ? std::min<std::uint64_t>(count, m_windowStart - at) : 0;
	// With the window starting at 1000, 30 bytes at 990 put 10 into the target and 20 at the start
	// of the window.
	if (inTarget > 0 && !targetWrite(at, now, static_cast<std::size_t>(inTarget)))
		return false;
	if (inTarget < count)
		std::memcpy(m_window.get() + (at + inTarget - m_windowStart), now + inTarget, static_cast<std::size_t>(count - inTarget));
	return true;
}

std::size_t DataFileOutput::beginChecksum()
{
	syncChecksum();
	// The sync above gives the earlier bytes to the enclosing range, so the new one starts with
	// none.
	m_ranges.push_back({size(), 0});
	return m_ranges.size() - 1;
}

std::uint32_t DataFileOutput::checksum()
{
	syncChecksum();
	return m_ranges.empty() ? 0 : m_ranges.back().crc;
}

void DataFileOutput::endChecksum()
{
	if (m_ranges.empty())
		return;
	syncChecksum();
	const Range inner = m_ranges.back();
	m_ranges.pop_back();
	// Combining needs the inner length: a range begun at 100 and closed at 300 adds 200 bytes to
	// the outer checksum.
	if (!m_ranges.empty())
		m_ranges.back().crc = Crc32::combine(m_ranges.back().crc, inner.crc, size() - inner.start);
}

void DataFileOutput::abandonChecksum(std::size_t depth)
{
	if (depth >= m_ranges.size())
		return;
	const std::uint64_t start = m_ranges[depth].start;
	m_ranges.resize(depth);
	m_cursor = 0;
	// If the start is still in the window, moving the put pointer back is enough; otherwise the
	// target is cut and an empty window begins there. Both ways end a pending seek back.
	if (start >= m_windowStart)
		resetWindow(static_cast<std::size_t>(start - m_windowStart));
	else
	{
		if (ok())
			targetTruncate(start);
		m_windowStart = start;
		resetWindow(0);
	}
	// The enclosing range was brought up to this start when the abandoned one began.
	m_checksummed = start;
}

bool DataFileOutput::finish()
{
	return flushWindow() && ok();
}

bool DataFileOutput::targetAppend(const char* data, std::size_t count)
{
	if (m_vector)
	{
		try
		{
			m_vector->insert(m_vector->end(), data, data + count);
		}
		catch (const std::bad_alloc&)
		{
			return fail("out of memory");
		}
		catch (const std::length_error&)
		{
			return fail("out of memory");
		}
		return true;
	}
	return targetWrite(m_windowStart, data, count);
}

bool DataFileOutput::targetWrite(std::uint64_t at, const char* data, std::size_t count)
{
	if (m_vector)
	{
		// Positions count from the stream's first byte, so m_vectorOrigin skips what the vector
		// held before.
		std::memcpy(m_vector->data() + m_vectorOrigin + at, data, count);
		return true;
	}
	while (count > 0)
	{
		const ssize_t written = ::pwrite(m_descriptor, data, count, static_cast<off_t>(at));
		if (written < 0 && errno == EINTR)
			continue;
		// A short write goes on with the rest. A result of 0 sets no errno, so it is reported as a
		// full disk.
		if (written <= 0)
			return fail(std::string("the file cannot be written: ") + std::strerror(written < 0 ? errno : ENOSPC));
		data += written;
		at += static_cast<std::uint64_t>(written);
		count -= static_cast<std::size_t>(written);
	}
	return true;
}

bool DataFileOutput::targetRead(std::uint64_t at, char* data, std::size_t count)
{
	if (m_vector)
	{
		std::memcpy(data, m_vector->data() + m_vectorOrigin + at, count);
		return true;
	}
	while (count > 0)
	{
		const ssize_t got = ::pread(m_descriptor, data, count, static_cast<off_t>(at));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return fail("the file cannot be read back");
		data += got;
		at += static_cast<std::uint64_t>(got);
		count -= static_cast<std::size_t>(got);
	}
	return true;
}

bool DataFileOutput::targetTruncate(std::uint64_t size)
{
	if (m_vector)
	{
		m_vector->resize(m_vectorOrigin + static_cast<std::size_t>(size));
		return true;
	}
	return ::ftruncate(m_descriptor, static_cast<off_t>(size)) == 0 || fail("the file cannot be truncated");
}

}
