// Helpers shared by the data-file tests: round trips, log checks, and hand-made files in the
// documented format (host/io/README.md) for inputs a writer never produces.
#pragma once

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/io/Crc32.h"
#include "host/io/DataFileOutput.h"
#include "host/io/PropertiesBinary.h"
#include "host/io/StreamWriter.h"
#include "host/io/TalvenorFile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace IoTest {

using namespace Talvenor;

inline std::optional<TalvenorFile::Contents> roundTrip(const DataList& data, Properties* block = nullptr)
{
	std::vector<char> bytes;
	TalvenorFile writer(bytes);
	writer.setBlock(block);
	if (!writer.save(data))
		return std::nullopt;
	TalvenorFile reader(bytes);
	auto loaded = reader.load();
	if (!loaded)
		return std::nullopt;
	EXPECT_EQ(reader.getReadPosition(), bytes.size());
	return TalvenorFile::Contents{std::move(*loaded), reader.takeBlock()};
}

inline std::vector<char> save(const DataList& data, Properties* block = nullptr)
{
	std::vector<char> bytes;
	TalvenorFile writer(bytes);
	writer.setBlock(block);
	EXPECT_TRUE(writer.save(data));
	return bytes;
}

inline bool hasError(const Log::CaptureSink& sink, const std::string& category = "Core.TalvenorFile")
{
	for (const auto& entry : sink.entries())
		if (entry.level == Log::Error && entry.category == category)
			return true;
	return false;
}

// Loading must fail, without a crash, and say so at level 4.
inline void expectRefused(std::vector<char> bytes, const std::string& what)
{
	Log::CaptureSink sink;
	TalvenorFile file(bytes);
	const auto loaded = file.load();
	EXPECT_FALSE(loaded.has_value()) << what;
	EXPECT_EQ(file.block(), nullptr) << what;
	EXPECT_EQ(file.getReadPosition(), 0u) << what;
	EXPECT_TRUE(hasError(sink)) << what;
}

template <class T>
void putLittle(std::vector<char>& bytes, std::size_t offset, T value)
{
	static_assert(std::endian::native == std::endian::little, "the tests patch bytes in place");
	std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Makes the header's total length and the trailer's checksum match the bytes again, so that a
// change inside reaches the parsers instead of being caught by the checksum.
inline void reseal(std::vector<char>& bytes)
{
	putLittle<std::uint64_t>(bytes, 16, bytes.size());
	putLittle<std::uint32_t>(bytes, bytes.size() - 4, Crc32::compute(bytes.data(), bytes.size() - 4));
}

// Bytes written through a StreamWriter.
inline std::vector<char> bytesOf(const std::function<void(StreamWriter&)>& write)
{
	std::vector<char> bytes;
	DataFileOutput buffer(bytes);
	std::ostream stream(&buffer);
	StreamWriter writer(stream);
	write(writer);
	buffer.finish();
	return bytes;
}

inline std::vector<char> blockBytes(const Properties& block)
{
	return bytesOf([&](StreamWriter& w) { PropertiesBinary::write(w, block); });
}

inline void writeSection(StreamWriter& w, const std::vector<char>& section)
{
	w.write(static_cast<std::uint64_t>(section.size()));
	w.writeBytes(section.data(), section.size());
}

// One object record: type id, length, name, modality, payload, empty components and custom
// properties.
inline void writeRecord(StreamWriter& w, std::uint32_t typeId, const std::vector<char>& payload)
{
	const std::vector<char> empty = blockBytes(Properties());
	const std::vector<char> body = bytesOf([&](StreamWriter& r) {
		r.writeString("crafted");
		r.write(std::int32_t(0));
		writeSection(r, payload);
		writeSection(r, empty);
		writeSection(r, empty);
	});
	w.write(typeId);
	writeSection(w, body);
}

// A complete file around the body bytes (block flag, block, object count, records).
inline std::vector<char> craftFile(const std::function<void(StreamWriter&)>& body)
{
	std::vector<char> bytes = bytesOf([&](StreamWriter& w) {
		w.writeBytes("TVFDATA\x1A", 8);
		w.write(std::uint32_t(1));
		w.write(std::uint32_t(0));
		w.write(std::uint64_t(0));
		body(w);
		w.writeBytes("TVFE", 4);
		w.write(std::uint32_t(0));
	});
	reseal(bytes);
	return bytes;
}

// A file without a block holding one object of that type id and payload.
inline std::vector<char> craftSingleObject(std::uint32_t typeId, const std::vector<char>& payload)
{
	return craftFile([&](StreamWriter& w) {
		w.writeBool(false);
		w.write(std::uint32_t(1));
		writeRecord(w, typeId, payload);
	});
}


// Bytes that change from each to the next, with no short period; another seed gives another
// sequence.
inline std::vector<char> bytePattern(std::size_t size, unsigned seed = 0)
{
	std::vector<char> bytes(size);
	for (std::size_t i = 0; i < size; ++i)
		bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
	return bytes;
}

}
