// A zip archive written byte by byte, for tests that need archives no writer would produce
// (unsafe names, lying sizes) or that must not depend on our own writer.
#pragma once

#include "host/io/Crc32.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// One entry of a hand-made archive. Method 0 stores the content; method 8 wraps it in stored
// deflate blocks. declaredSize and crc replace what the content would give, to make lying entries.
// deflated, when given, is the entry's data as written (method 8), the content then unused.
struct RawEntry
{
	std::string name;
	std::string content;
	std::uint16_t method = 0;
	std::optional<std::uint64_t> declaredSize = std::nullopt;
	std::optional<std::uint32_t> crc = std::nullopt;
	std::optional<std::string> deflated = std::nullopt;
};

inline void put16(std::string& out, std::uint16_t v)
{
	out += char(v & 0xFF);
	out += char(v >> 8);
}

inline void put32(std::string& out, std::uint32_t v)
{
	put16(out, std::uint16_t(v & 0xFFFF));
	put16(out, std::uint16_t(v >> 16));
}

inline void put64(std::string& out, std::uint64_t v)
{
	put32(out, std::uint32_t(v & 0xFFFFFFFF));
	put32(out, std::uint32_t(v >> 32));
}

inline std::string deflateStored(const std::string& content)
{
	std::string out;
	std::size_t pos = 0;
	do
	{
		const std::size_t n = std::min<std::size_t>(content.size() - pos, 65535);
		const bool last = pos + n == content.size();
		out += char(last ? 1 : 0);
		put16(out, std::uint16_t(n));
		put16(out, std::uint16_t(~n & 0xFFFF));
		out += content.substr(pos, n);
		pos += n;
	} while (pos < content.size());
	return out;
}

// Deflate data of `size` zero bytes, as one block of the fixed codes: a literal zero, then copies
// of 258 bytes from one byte back (13 bits each, about 160 to 1), the rest as literals. An entry
// of these bytes inflates to far more than it takes in the archive, as an empty label map does.
inline std::string deflatedZeros(std::uint64_t size)
{
	std::string out;
	std::uint32_t bits = 0;
	int count = 0;
	const auto put = [&](std::uint32_t value, int n) {
		bits |= value << count;
		count += n;
		for (; count >= 8; count -= 8, bits >>= 8)
			out += char(bits & 0xFF);
	};
	// Codes of the fixed table go most significant bit first.
	const auto code = [&](std::uint32_t value, int n) {
		std::uint32_t reversed = 0;
		for (int i = 0; i < n; ++i)
			reversed |= ((value >> i) & 1u) << (n - 1 - i);
		put(reversed, n);
	};
	put(1, 1);  // the last block
	put(1, 2);  // of the fixed codes
	std::uint64_t left = size;
	if (left > 0)
	{
		code(0x30, 8);  // literal 0
		--left;
	}
	for (; left >= 258; left -= 258)
	{
		code(0xC5, 8);  // length 258 (symbol 285)
		code(0, 5);     // distance 1
	}
	for (; left > 0; --left)
		code(0x30, 8);
	code(0, 7);  // end of block (symbol 256)
	if (count > 0)
		out += char(bits & 0xFF);
	return out;
}

// A zip archive written byte by byte, so that names and sizes no writer would produce can be
// tested. Sizes beyond 32 bits get a zip64 extra field.
inline std::string buildArchive(const std::vector<RawEntry>& entries)
{
	std::string body, directory;
	for (const RawEntry& entry : entries)
	{
		const std::string data = entry.deflated ? *entry.deflated : entry.method == 8 ? deflateStored(entry.content) : entry.content;
		const std::uint64_t size = entry.declaredSize.value_or(entry.content.size());
		const std::uint32_t crc = entry.crc.value_or(Talvenor::Crc32::compute(entry.content.data(), entry.content.size()));
		const bool zip64 = size >= 0xFFFFFFFFull;
		std::string extra;
		if (zip64)
		{
			put16(extra, 1);
			put16(extra, 16);
			put64(extra, size);
			put64(extra, data.size());
		}
		const auto header = [&](bool central) {
			std::string h;
			put32(h, central ? 0x02014b50 : 0x04034b50);
			if (central)
				put16(h, 45);
			put16(h, zip64 ? 45 : 20);
			put16(h, 0);
			put16(h, entry.method);
			put16(h, 0);
			put16(h, 0x21);
			put32(h, crc);
			put32(h, zip64 ? 0xFFFFFFFF : std::uint32_t(data.size()));
			put32(h, zip64 ? 0xFFFFFFFF : std::uint32_t(size));
			put16(h, std::uint16_t(entry.name.size()));
			put16(h, std::uint16_t(extra.size()));
			if (central)
			{
				put16(h, 0);
				put16(h, 0);
				put16(h, 0);
				put32(h, 0);
				put32(h, std::uint32_t(body.size()));
			}
			return h + entry.name + extra;
		};
		directory += header(true);
		body += header(false) + data;
	}
	std::string end;
	put32(end, 0x06054b50);
	put16(end, 0);
	put16(end, 0);
	put16(end, std::uint16_t(entries.size()));
	put16(end, std::uint16_t(entries.size()));
	put32(end, std::uint32_t(directory.size()));
	put32(end, std::uint32_t(body.size()));
	put16(end, 0);
	return body + directory + end;
}

// A stored (uncompressed) archive of (name, content) pairs.
inline std::string rawZip(const std::vector<std::pair<std::string, std::string>>& entries)
{
	std::vector<RawEntry> raw;
	for (const auto& [name, content] : entries)
		raw.push_back(RawEntry{name, content});
	return buildArchive(raw);
}

}
