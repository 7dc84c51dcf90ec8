// libFuzzer target for the data files of collections and sets: every input is read as a host data
// file holding them, and as the nested file the collection and set plug-ins read from their
// stream. Nothing may crash, read out of bounds or leak, whatever the bytes.
//
// Checksums would stop almost every mutation at the first check, so each input is also read with
// its data-file headers and checksums made right: those of the whole input and of every nested
// data file whose declared length fits inside it (innermost first).
//
// Corpus: tests/fixtures/fuzz-corpus; its generated part is rewritten (after a change of the
// stored format) by the disabled test Regenerate of a normal build:
//   <build>/bin/test_fuzz --gtest_also_run_disabled_tests --gtest_filter='*Regenerate*'
// How to fuzz: FuzzTargets.h.
#include "FuzzTargets.h"

#include "tests/support/PersistenceRegistration.h"

#include "collections/ASCSet.h"
#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCSetTalvenorFilePlugin.h"
#include "persistence/GenericASCTalvenorFilePlugin.h"
#include "style/ASCDisplayOptions.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/Log.h"
#include "host/io/Crc32.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/MemoryStreams.h"
#include "host/io/TalvenorFile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <vector>

using namespace Talvenor;

namespace {

constexpr std::size_t kHeaderSize = 24;   // magic, version, flags, total length
constexpr std::size_t kTrailerSize = 8;   // end magic, CRC-32

template <class T>
void writeLittle(std::vector<char>& bytes, std::size_t offset, T value)
{
	for (std::size_t i = 0; i < sizeof(T); ++i)
		bytes[offset + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
}

std::uint64_t readLittle64(const std::vector<char>& bytes, std::size_t offset)
{
	std::uint64_t value = 0;
	for (std::size_t i = 0; i < 8; ++i)
		value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
	return value;
}

// Makes the header fields, end marker and checksum of the data file at `offset` right, for a file
// of `length` bytes.
void repairFile(std::vector<char>& bytes, std::size_t offset, std::size_t length)
{
	writeLittle<std::uint32_t>(bytes, offset + 8, TalvenorFile::formatVersion);
	writeLittle<std::uint32_t>(bytes, offset + 12, 0);
	writeLittle<std::uint64_t>(bytes, offset + 16, length);
	const std::size_t trailer = offset + length - kTrailerSize;
	std::memcpy(bytes.data() + trailer, "TVFE", 4);
	writeLittle<std::uint32_t>(bytes, trailer + 4, Crc32::compute(bytes.data() + offset, length - 4));
}

// The input with the checksums of its nested files (innermost first) and of itself made right;
// empty when it does not start like a data file.
std::vector<char> repaired(const std::vector<char>& input)
{
	if (input.size() < kHeaderSize + kTrailerSize || !TalvenorFile::startsWithMagic(input.data(), input.size()))
		return {};
	std::vector<char> bytes = input;
	std::vector<std::size_t> nested;
	for (std::size_t at = 1; at + kHeaderSize + kTrailerSize <= bytes.size(); ++at)
		if (TalvenorFile::startsWithMagic(bytes.data() + at, bytes.size() - at))
			nested.push_back(at);
	for (auto it = nested.rbegin(); it != nested.rend(); ++it)
	{
		const std::uint64_t length = readLittle64(bytes, *it + 16);
		if (length >= kHeaderSize + kTrailerSize && length <= bytes.size() - *it)
			repairFile(bytes, *it, static_cast<std::size_t>(length));
	}
	repairFile(bytes, 0, bytes.size());
	return bytes;
}

void loadAsDataFile(std::vector<char> bytes)
{
	TalvenorFile file(bytes);
	file.load(-1);
}

// Reads the bytes the way the plug-ins read their stream.
void loadThroughPlugins(const std::vector<char>& bytes)
{
	{
		GenericASCTalvenorFilePlugin plugin;
		GenericASC collection(false);
		MemoryInputBuffer buffer(bytes.data(), bytes.size());
		std::istream stream(&buffer);
		plugin.load(GenericASCTalvenorFilePlugin::collectionTypeId, &collection, stream, nullptr);
	}
	{
		ASCSetTalvenorFilePlugin plugin;
		ASCSet set(false);
		MemoryInputBuffer buffer(bytes.data(), bytes.size());
		std::istream stream(&buffer);
		plugin.load(ASCSetTalvenorFilePlugin::setTypeId, &set, stream, nullptr);
	}
}

}

int FuzzTargets::collectionFile(const std::uint8_t* data, std::size_t size)
{
	TestSupport::registerPersistence();
	const std::vector<char> input(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
	loadAsDataFile(input);
	const std::vector<char> fixed = repaired(input);
	if (!fixed.empty())
	{
		loadAsDataFile(fixed);
		loadThroughPlugins(fixed);
	}
	return 0;
}

TALVENOR_FUZZ_ENTRY_POINT(collectionFile)
