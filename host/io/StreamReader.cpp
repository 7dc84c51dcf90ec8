/*
 * Reads from a stream while counting the bytes taken against a limit fixed at construction. The
 * typed reads go through readBytes, which refuses a request larger than what remains and moves the
 * position only after the bytes have arrived. An error text that is not empty marks the reader as
 * failed, and readBytes, skip and advance test for it first.
 */
#include "host/io/StreamReader.h"

#include <fmt/format.h>

namespace Talvenor {

StreamReader::StreamReader(std::istream& stream)
	: m_stream(stream)
{
	// A leftover fail state would make tellg() return -1, so it is cleared first.
	stream.clear();
	const std::istream::pos_type start = stream.tellg();
	if (start == std::istream::pos_type(-1) || !stream.seekg(0, std::ios_base::end))
	{
		fail("the stream cannot seek");
		return;
	}
	const std::istream::pos_type end = stream.tellg();
	stream.seekg(start);
	if (end == std::istream::pos_type(-1) || end < start || !stream)
	{
		stream.clear();
		fail("the stream cannot seek");
		return;
	}
	m_limit = static_cast<std::uint64_t>(end - start);
}

StreamReader::StreamReader(std::istream& stream, std::uint64_t limit)
	: m_stream(stream)
	, m_limit(limit)
{
}

bool StreamReader::fail(const std::string& reason)
{
	// failed() is judged by this text, so an empty reason must be replaced or the failure would go
	// unnoticed.
	if (m_error.empty())
		m_error = reason.empty() ? "invalid data" : reason;
	return false;
}

bool StreamReader::readBool(bool& value)
{
	std::uint8_t byte = 0;
	if (!read(byte))
		return false;
	if (byte > 1)
		return fail(fmt::format("invalid flag value {} at byte {}", byte, m_position - 1));
	value = byte == 1;
	return true;
}

bool StreamReader::readString(std::string& text)
{
	std::uint32_t length = 0;
	if (!read(length))
		return false;
	if (length > remaining())
		return fail(fmt::format("a text of {} bytes exceeds the {} bytes left", length, remaining()));
	// Allocated only after the length check; the caller's text changes only once all bytes are in.
	std::string value(length, '\0');
	if (!readBytes(value.data(), length))
		return false;
	text = std::move(value);
	return true;
}

bool StreamReader::fits(std::uint64_t count, std::uint64_t bytesPerElement) const
{
	if (bytesPerElement == 0)
		return true;
	// Dividing avoids the overflow a product could have: 2^61 elements of 8 bytes would wrap to 0
	// and seem to fit.
	return count <= remaining() / bytesPerElement;
}

bool StreamReader::readCount(std::uint64_t& count, std::uint64_t bytesPerElement, const char* what)
{
	std::uint64_t value = 0;
	if (!read(value))
		return false;
	if (!fits(value, bytesPerElement))
		return fail(fmt::format("{} {} do not fit into the {} bytes left", value, what, remaining()));
	count = value;
	return true;
}

bool StreamReader::readBytes(char* out, std::uint64_t count)
{
	if (failed())
		return false;
	if (count > remaining())
		return fail("unexpected end of data");
	if (count == 0)
		return true;
	m_stream.read(out, static_cast<std::streamsize>(count));
	if (static_cast<std::uint64_t>(m_stream.gcount()) != count)
		return fail("the stream ended early");
	m_position += count;
	return true;
}

bool StreamReader::skip(std::uint64_t count)
{
	if (failed())
		return false;
	if (count > remaining())
		return fail("unexpected end of data");
	if (count > 0 && !m_stream.seekg(static_cast<std::streamoff>(count), std::ios_base::cur))
		return fail("the stream cannot seek");
	m_position += count;
	return true;
}

bool StreamReader::advance(std::uint64_t count)
{
	if (failed())
		return false;
	if (count > remaining())
		return fail("unexpected end of data");
	// Only the counter moves; the stream itself must already stand behind these bytes.
	m_position += count;
	return true;
}

}
