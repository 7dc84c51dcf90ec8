// Little-endian writing to a std::ostream, the counterpart of StreamReader. A text longer than
// a u32 length can express, or a stream that fails, makes ok() false.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

namespace Talvenor {

class StreamWriter
{
public:
	explicit StreamWriter(std::ostream& stream)
		: m_stream(stream)
	{
	}

	bool ok() const { return !m_refused && m_stream.good(); }

	template <class T>
		requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
	void write(T value)
	{
		char bytes[sizeof(T)];
		std::memcpy(bytes, &value, sizeof(T));
		if constexpr (std::endian::native == std::endian::big)
			std::reverse(bytes, bytes + sizeof(T));
		m_stream.write(bytes, sizeof(T));
	}

	void writeBool(bool value) { write(std::uint8_t(value ? 1 : 0)); }
	void writeString(const std::string& text);

	template <class T>
		requires std::is_arithmetic_v<T>
	void writeArray(const T* values, std::size_t count)
	{
		if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1)
		{
			for (std::size_t i = 0; i < count; ++i)
				write(values[i]);
		}
		else
			writeBytes(reinterpret_cast<const char*>(values), count * sizeof(T));
	}

	void writeBytes(const char* data, std::size_t count);

private:
	std::ostream& m_stream;
	bool m_refused = false;
};

}
