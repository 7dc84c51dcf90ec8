#include "host/io/Crc32.h"

#include <array>

namespace Talvenor::Crc32 {

namespace {

// Eight tables: the checksum advances eight bytes per step ("slicing by 8").
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables()
{
	Tables t{};
	for (std::uint32_t i = 0; i < 256; ++i)
	{
		std::uint32_t c = i;
		for (int k = 0; k < 8; ++k)
			c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t[0][i] = c;
	}
	for (std::size_t i = 0; i < 256; ++i)
		for (std::size_t s = 1; s < 8; ++s)
			t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
	return t;
}

constexpr Tables tables = makeTables();

}

std::uint32_t compute(const void* data, std::size_t size, std::uint32_t crc)
{
	const auto* p = static_cast<const unsigned char*>(data);
	std::uint32_t c = ~crc;
	while (size >= 8)
	{
		const std::uint32_t lo = c ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
		c = tables[7][lo & 0xFFu] ^ tables[6][(lo >> 8) & 0xFFu] ^ tables[5][(lo >> 16) & 0xFFu] ^ tables[4][lo >> 24] ^
			tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
		p += 8;
		size -= 8;
	}
	while (size-- > 0)
		c = tables[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
	return ~c;
}

}
