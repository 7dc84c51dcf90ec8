// Bounded little-endian reading from a std::istream, for data-file parsers that must survive
// any input: every read is checked against the bytes that remain, so a length or a count read
// from the data can never make a parser read past the end or allocate more than the data holds.
//
// The first failure is kept as a reason (error()); every later read fails too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>
#include <type_traits>

namespace Talvenor {

class StreamReader
{
public:
	// Reads from the stream's current position to its end (found by seeking). A stream that
	// cannot seek gives a failed reader.
	explicit StreamReader(std::istream& stream);
	// Reads at most `limit` bytes from the stream's current position.
	StreamReader(std::istream& stream, std::uint64_t limit);

	// Bytes consumed since construction, and bytes left before the limit.
	std::uint64_t position() const { return m_position; }
	std::uint64_t remaining() const { return m_limit - m_position; }

	bool failed() const { return !m_error.empty(); }
	const std::string& error() const { return m_error; }
	// Records the reason when none is recorded yet; returns false.
	bool fail(const std::string& reason);

	template <class T>
		requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
	bool read(T& value)
	{
		char bytes[sizeof(T)];
		if (!readBytes(bytes, sizeof(T)))
			return false;
		if constexpr (std::endian::native == std::endian::big)
			std::reverse(bytes, bytes + sizeof(T));
		std::memcpy(&value, bytes, sizeof(T));
		return true;
	}

	// One byte that must be 0 or 1.
	bool readBool(bool& value);
	// A u32 length, then that many bytes.
	bool readString(std::string& text);

	// A u64 count of elements that each take at least `bytesPerElement` bytes of what remains;
	// a count that cannot fit fails (naming `what`).
	bool readCount(std::uint64_t& count, std::uint64_t bytesPerElement, const char* what);
	// Whether `count` elements of `bytesPerElement` bytes fit into what remains.
	bool fits(std::uint64_t count, std::uint64_t bytesPerElement) const;

	// `count` little-endian elements into `values`.
	template <class T>
		requires std::is_arithmetic_v<T>
	bool readArray(T* values, std::size_t count)
	{
		if (!fits(count, sizeof(T)))
			return fail("unexpected end of data");
		if (!readBytes(reinterpret_cast<char*>(values), count * sizeof(T)))
			return false;
		if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1)
			for (std::size_t i = 0; i < count; ++i)
			{
				auto* bytes = reinterpret_cast<char*>(values + i);
				std::reverse(bytes, bytes + sizeof(T));
			}
		return true;
	}

	bool readBytes(char* out, std::uint64_t count);
	bool skip(std::uint64_t count);
	// Counts `count` bytes that another reader took from the same stream (a section parsed on
	// its own); fails like a read when they are more than remain.
	bool advance(std::uint64_t count);

private:
	std::istream& m_stream;
	std::uint64_t m_position = 0;
	std::uint64_t m_limit = 0;
	std::string m_error;
};

}
