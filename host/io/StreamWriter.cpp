/*
 * Writes length-prefixed texts and raw bytes, leaving failures to be found through ok().
 */
#include "host/io/StreamWriter.h"

#include <limits>

namespace Talvenor {

void StreamWriter::writeString(const std::string& text)
{
	if (text.size() > std::numeric_limits<std::uint32_t>::max())
	{
		// Neither length nor text is written, and nothing resets the flag, so ok() stays false
		// from here on.
		m_refused = true;
		return;
	}
	write(static_cast<std::uint32_t>(text.size()));
	writeBytes(text.data(), text.size());
}

void StreamWriter::writeBytes(const char* data, std::size_t count)
{
	// Large blocks go in pieces: a std::streamsize may be narrower than std::size_t.
	constexpr std::size_t piece = std::size_t(1) << 30;
	while (count > 0 && m_stream.good())
	{
		const std::size_t n = std::min(count, piece);
		m_stream.write(data, static_cast<std::streamsize>(n));
		data += n;
		count -= n;
	}
}

}
