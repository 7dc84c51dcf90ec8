/*
 * Saves a list of data objects with an optional configuration block as one checksummed container,
 * and loads it back. Layout and bounds are handled here, while the bytes of each object come from
 * the registered plug-in that claims its type. The saving and loading entry points differ in where
 * the bytes live; they meet in write() and read(), which also serve a file nested in another.
 * Lengths are written as placeholders and patched once the content is known, and the reader uses
 * them to find the next part. A registry under a mutex supplies the plug-ins, as a snapshot for
 * each run.
 */
#include "host/io/TalvenorFile.h"

#include "host/core/Data.h"
#include "host/core/DataComponentList.h"
#include "host/core/Log.h"
#include "host/core/PluginLoader.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"
#include "host/core/ReplaceFile.h"
#include "host/io/Crc32.h"
#include "host/io/DataFileInput.h"
#include "host/io/DataFileOutput.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/MemoryStreams.h"
#include "host/io/PropertiesBinary.h"
#include "host/io/StreamReader.h"
#include "host/io/StreamWriter.h"
#include "host/io/TalvenorFilePlugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <istream>
#include <mutex>
#include <new>
#include <ostream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Talvenor {

namespace {

constexpr const char* kTalvenorFileCategory = "Core.TalvenorFile";

constexpr char kMagic[TalvenorFile::magicSize] = {'T', 'V', 'F', 'D', 'A', 'T', 'A', '\x1A'};
constexpr char kEndMagic[4] = {'T', 'V', 'F', 'E'};
constexpr std::size_t kHeaderSize = 24;  // magic, version, flags, total length
constexpr std::size_t kTrailerSize = 8;  // end magic, CRC-32
// Smallest body (no block flag byte plus object count) and smallest record.
constexpr std::size_t kMinBodySize = 5;
// Type id, record length, name length, modality, and the lengths of plug-in data, components and
// custom properties: 44 bytes with all contents empty.
constexpr std::uint64_t kMinRecordSize = 4 + 8 + 4 + 4 + 8 + 8 + 8;
// Files nested in plug-in data (a set of collections, each a file of its own, ...) are read
// recursively; damaged or hostile data must not be able to exhaust the stack.
constexpr int kMaxNesting = 32;

// Counted per thread because each thread has a stack of its own; NestingGuard raises and lowers
// it.
thread_local int loadNesting = 0;

struct Registry
{
	// Host plug-ins enter first, and lookups run from the back, so one registered later takes
	// precedence for the same type.
	Registry()
	{
		for (auto& plugin : createHostFilePlugins())
			plugins.push_back(std::move(plugin));
	}

	std::mutex mutex;
	std::vector<std::shared_ptr<TalvenorFilePlugin>> plugins;
};

Registry& registry()
{
	// Built on first use, so code running during static initialization finds it ready.
	static Registry instance;
	return instance;
}

std::vector<std::shared_ptr<TalvenorFilePlugin>> pluginSnapshot()
{
	// The lock covers only the copy. The shared pointers keep a plug-in alive for a running save
	// or load even when it is removed meanwhile.
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	return r.plugins;
}

template <class T>
T readLittle(const char* bytes)
{
	char copy[sizeof(T)];
	std::memcpy(copy, bytes, sizeof(T));
	if constexpr (std::endian::native == std::endian::big)
		std::reverse(copy, copy + sizeof(T));
	T value;
	std::memcpy(&value, copy, sizeof(T));
	return value;
}

// Fills in a length written as a placeholder before its content.
template <class T>
bool patchLittle(DataFileOutput& out, std::uint64_t at, T value)
{
	char bytes[sizeof(T)];
	std::memcpy(bytes, &value, sizeof(T));
	if constexpr (std::endian::native == std::endian::big)
		std::reverse(bytes, bytes + sizeof(T));
	return out.patch(at, bytes, sizeof(T));
}

std::string describe(const Data* data, int index)
{
	return data->name().empty() ? fmt::format("object {}", index) : fmt::format("object {} ('{}')", index, data->name());
}

// Writes a block as a u64 length and its binary form.
bool writeBlockSection(DataFileOutput& out, StreamWriter& writer, const Properties& block)
{
	// The length excludes its own 8 bytes: with the field at 100 and the output ending at 160, 52
	// is stored.
	const std::uint64_t lengthAt = out.size();
	writer.write(std::uint64_t(0));
	if (!PropertiesBinary::write(writer, block) || !writer.ok())
		return false;
	return patchLittle<std::uint64_t>(out, lengthAt, out.size() - lengthAt - 8);
}

// Reads a block that must fill exactly the `size` bytes at the stream's position.
std::unique_ptr<Properties> readBlockSection(std::istream& stream, std::uint64_t size, std::string& error)
{
	StreamReader reader(stream, size);
	auto block = PropertiesBinary::read(reader);
	if (!block)
	{
		error = reader.error();
		return nullptr;
	}
	if (reader.remaining() != 0)
	{
		error = fmt::format("{} unexpected bytes after a configuration block", reader.remaining());
		return nullptr;
	}
	return block;
}

// Puts the input's view back as the caller had it, however reading a file inside it ends.
class ViewGuard
{
public:
	explicit ViewGuard(DataFileInput& input)
		: m_input(input)
		, m_origin(input.origin())
		, m_end(input.end())
	{
	}
	~ViewGuard() { m_input.setView(m_origin, m_end); }
	ViewGuard(const ViewGuard&) = delete;
	ViewGuard& operator=(const ViewGuard&) = delete;

private:
	DataFileInput& m_input;
	std::uint64_t m_origin;
	std::uint64_t m_end;
};

class NestingGuard
{
public:
	// Counts even the level that tooDeep() then refuses, since the destructor lowers it again in
	// either case; 32 levels pass and the 33rd is refused.
	NestingGuard() { ++loadNesting; }
	~NestingGuard() { --loadNesting; }
	NestingGuard(const NestingGuard&) = delete;
	NestingGuard& operator=(const NestingGuard&) = delete;
	bool tooDeep() const { return loadNesting > kMaxNesting; }
};

}

bool TalvenorFile::startsWithMagic(const char* bytes, std::size_t size)
{
	return bytes && size >= sizeof(kMagic) && std::memcmp(bytes, kMagic, sizeof(kMagic)) == 0;
}

TalvenorFile::TalvenorFile(std::vector<char>& buffer)
	: m_buffer(&buffer)
{
}

// A null pointer gets size 0, so the header check refuses it instead of reading from it.
TalvenorFile::TalvenorFile(const char* bytes, std::size_t size)
	: m_bytes(bytes)
	, m_size(bytes ? size : 0)
{
}

TalvenorFile::TalvenorFile(std::istream& stream)
	: m_stream(&stream)
{
}

TalvenorFile::~TalvenorFile() = default;

void TalvenorFile::setBlock(Properties* block)
{
	// Passing the block loaded earlier keeps it owned here; a different pointer frees that one,
	// and the new one stays the caller's.
	if (block != m_ownedBlock.get())
		m_ownedBlock.reset();
	m_block = block;
}

std::unique_ptr<Properties> TalvenorFile::takeBlock()
{
	// Cleared when it points to the block handed out, so that a later save does not use memory the
	// caller may have freed.
	if (m_block == m_ownedBlock.get())
		m_block = nullptr;
	return std::move(m_ownedBlock);
}

bool TalvenorFile::save(const DataList& data)
{
	if (!m_buffer)
	{
		Log::error(kTalvenorFileCategory, "Cannot write the data file: the file object reads bytes it does not own");
		return false;
	}
	// Built in a separate vector and moved over at the end, so a failed save leaves the caller's
	// buffer as it was.
	std::vector<char> out;
	DataFileOutput output(out);
	if (!write(output, data, m_block))
		return false;
	if (!output.finish())
	{
		Log::error(kTalvenorFileCategory, "Cannot write the data file: " + output.error());
		return false;
	}
	*m_buffer = std::move(out);
	return true;
}

bool TalvenorFile::save(const DataList& data, std::ostream& stream)
{
	// Inside another data file (a plug-in storing a complete file in its bytes), the file goes
	// straight into the outer one.
	auto* output = dynamic_cast<DataFileOutput*>(stream.rdbuf());
	// finish() is left to whoever owns the outer output; a position before its end takes the
	// buffered way below.
	if (output && output->atEnd())
		return write(*output, data, m_block);
	// Gathered in memory first, since write() patches lengths into earlier bytes, while the target
	// stream then receives the finished result in one pass.
	std::vector<char> bytes;
	DataFileOutput buffer(bytes);
	if (!write(buffer, data, m_block))
		return false;
	if (!buffer.finish())
	{
		Log::error(kTalvenorFileCategory, "Cannot write the data file: " + buffer.error());
		return false;
	}
	StreamWriter writer(stream);
	writer.writeBytes(bytes.data(), bytes.size());
	return writer.ok();
}

bool TalvenorFile::write(DataFileOutput& out, const DataList& data, const Properties* block)
{
	// Not 0 when this file goes into another one; the total length and its patch position are
	// counted from here.
	const std::uint64_t start = out.size();
	const std::uint64_t origin = out.origin();
	const std::size_t depth = out.beginChecksum();
	// A failure takes back the bytes written so far: an outer file goes on without them.
	auto refuse = [&](const std::string& reason) {
		out.abandonChecksum(depth);
		out.setOrigin(origin);
		Log::error(kTalvenorFileCategory, "Cannot write the data file: " + reason);
		return false;
	};
	const auto plugins = pluginSnapshot();
	std::unique_ptr<Progress::Task> task = m_progress ? m_progress->addTask(data.size(), "Saving data file") : nullptr;

	std::ostream stream(&out);
	StreamWriter writer(stream);
	auto written = [&] { return writer.ok() && out.ok(); };
	auto failure = [&] { return out.ok() ? std::string("out of memory") : out.error(); };

	writer.writeBytes(kMagic, sizeof(kMagic));
	writer.write(formatVersion);
	writer.write(std::uint32_t(0));
	writer.write(std::uint64_t(0));  // total length, filled in at the end

	writer.writeBool(block != nullptr);
	if (block && !writeBlockSection(out, writer, *block))
	{
		if (!written())
			return refuse(failure());
		return refuse(fmt::format("the configuration block nests deeper than {} levels or holds too long a text", PropertiesBinary::maxDepth));
	}

	writer.write(static_cast<std::uint32_t>(data.size()));
	for (int i = 0; i < data.size(); ++i)
	{
		Data* object = data[i];
		if (task && task->wasCanceled())
			return refuse("canceled");
		TalvenorFilePlugin* plugin = nullptr;
		unsigned int typeId = 0;
		// The most recently added plug-in is asked first, and 0 means it does not store this
		// object. The loop ends with typeId holding the answer of the chosen plug-in.
		for (auto it = plugins.rbegin(); it != plugins.rend() && !plugin; ++it)
			if ((typeId = (*it)->saveType(object)) != 0)
				plugin = it->get();
		if (!plugin)
			return refuse("no data-file plug-in stores " + describe(object, i));

		writer.write(static_cast<std::uint32_t>(typeId));
		// Two lengths are open at once: the record's, closed after the custom properties, and the
		// plug-in data's, closed right after the plug-in returns.
		const std::uint64_t recordLengthAt = out.size();
		writer.write(std::uint64_t(0));
		writer.writeString(object->name());
		writer.write(static_cast<std::int32_t>(object->modality()));

		const std::uint64_t dataLengthAt = out.size();
		writer.write(std::uint64_t(0));
		if (!written())
			return refuse(failure());
		bool saved = false;
		{
			// The plug-in sees its own bytes only, positions from 0.
			out.setOrigin(out.size());
			// A stream of its own keeps error flags and formatting set by the plug-in away from
			// the outer stream.
			std::ostream pluginStream(&out);
			try
			{
				plugin->setBlockType(typeId);
				saved = plugin->beginBlockWrite(pluginStream) && plugin->save(object, pluginStream, m_progress) &&
						plugin->endBlockWrite(pluginStream) && pluginStream.good();
			}
			catch (const std::exception& e)
			{
				// refuse() puts the origin back, which matters here because the throw skipped the
				// lines that normally do it.
				return refuse(fmt::format("the data-file plug-in for type id {} failed on {}: {}", typeId, describe(object, i), e.what()));
			}
			// The plug-in may have moved back within its own bytes; what follows must be appended
			// behind them.
			out.seekToEnd();
			out.setOrigin(origin);
			// Asked before the plug-in's result, so that a failing output is named as the cause
			// rather than the plug-in.
			if (!out.ok())
				return refuse(out.error());
			if (!saved)
				return refuse(fmt::format("the data-file plug-in for type id {} could not store {}", typeId, describe(object, i)));
			patchLittle<std::uint64_t>(out, dataLengthAt, out.size() - dataLengthAt - 8);
		}

		// Both blocks are written even when nothing was put into them, because the reader expects
		// two sections in each record.
		Properties components;
		object->components().configuration(&components);
		Properties custom;
		plugin->customPropertiesToSave(object, &custom);
		if (!writeBlockSection(out, writer, components) || !writeBlockSection(out, writer, custom))
		{
			if (!written())
				return refuse(failure());
			return refuse("the data components or custom properties of " + describe(object, i) + " cannot be stored");
		}
		patchLittle<std::uint64_t>(out, recordLengthAt, out.size() - recordLengthAt - 8);
		if (task)
			task->incrementStep();
	}

	writer.writeBytes(kEndMagic, sizeof(kEndMagic));
	// The 4 bytes added are the checksum still to come. With no block and no objects, 24 header, 5
	// body and 4 end magic bytes make 33, so 37 is stored. Patched before the checksum is taken,
	// as the header is part of it.
	if (!written() || !patchLittle<std::uint64_t>(out, start + 16, out.size() + 4 - start))
		return refuse(failure());
	// Covers everything from the magic through the end magic; the argument is evaluated before its
	// own 4 bytes go out.
	writer.write(out.checksum());
	if (!written())
		return refuse(failure());
	out.endChecksum();
	return true;
}

std::optional<OwningDataList> TalvenorFile::load(int index)
{
	m_readPosition = 0;
	m_ownedBlock.reset();
	m_block = nullptr;
	if (!m_stream)
	{
		DataFileInput input(m_buffer ? m_buffer->data() : m_bytes, m_buffer ? m_buffer->size() : m_size);
		return read(input, index, false);
	}

	// Inside a data file being read, the file is read straight from the outer one.
	if (auto* input = dynamic_cast<DataFileInput*>(m_stream->rdbuf()))
	{
		m_stream->clear();
		// Passing true leaves the checksum to the outer file, whose own covers these bytes.
		auto loaded = read(*input, index, true);
		if (!loaded)
			m_stream->setstate(std::ios_base::failbit);
		return loaded;
	}
	std::istream& stream = *m_stream;
	const std::istream::pos_type start = stream.tellg();
	const char* bytes = nullptr;
	std::size_t length = 0;
	std::unique_ptr<char[]> copy;
	if (const auto* memory = dynamic_cast<const MemoryInputBuffer*>(stream.rdbuf()))
	{
		bytes = memory->current();
		length = memory->remaining();
	}
	else
	{
		std::istream::pos_type end = std::istream::pos_type(-1);
		if (start != std::istream::pos_type(-1) && stream.seekg(0, std::ios_base::end))
			end = stream.tellg();
		if (end == std::istream::pos_type(-1) || end < start || !stream.seekg(start))
		{
			stream.clear();
			Log::error(kTalvenorFileCategory, "Cannot read the data file: the stream cannot seek");
			return std::nullopt;
		}
		length = static_cast<std::size_t>(end - start);
		// At least one byte is requested even for an empty stream, and a failed allocation gives
		// null, which is logged instead of thrown.
		copy.reset(new (std::nothrow) char[std::max<std::size_t>(length, 1)]);
		if (!copy || !stream.read(copy.get(), static_cast<std::streamsize>(length)))
		{
			stream.clear();
			stream.seekg(start);
			Log::error(kTalvenorFileCategory, "Cannot read the data file: the stream cannot be read");
			return std::nullopt;
		}
		bytes = copy.get();
	}
	DataFileInput input(bytes, length);
	auto loaded = read(input, index, false);
	stream.clear();
	// On failure m_readPosition is 0 and the stream returns to where it stood; on success it
	// stands behind the file, so a 37-byte file at 1000 leaves it at 1037.
	stream.seekg(start + static_cast<std::streamoff>(m_readPosition));
	return loaded;
}

std::optional<OwningDataList> TalvenorFile::read(DataFileInput& input, int index, bool covered)
{
	m_readPosition = 0;
	m_ownedBlock.reset();
	m_block = nullptr;
	const ViewGuard view(input);
	// Read from a file, the checksum is taken as the bytes pass and known only at the end: what
	// the parsers and plug-ins log meanwhile is held back, and damage found by the checksum is
	// the one thing reported.
	const bool streaming = !covered && !input.inMemory();
	// Stays empty until the header has passed its checks, which keeps refuse() from calling
	// intact() while total is still unset.
	std::optional<Log::Hold> held;
	// A fault that the objects and blocks of the file repeat is said once for the whole file,
	// nested files included, inside the hold, so that it goes with what the hold keeps or drops.
	std::optional<Log::Repeats> repeats;
	const std::uint64_t start = input.position();
	std::uint64_t total = 0;
	// Whether the file's end magic and checksum are intact; reads through to the trailer.
	auto intact = [&] {
		// Parsing narrows the view to the body or less; the trailer lies outside it.
		input.setView(start, start + total);
		char trailer[kTrailerSize];
		if (!input.seekTo(start + total - kTrailerSize) || input.sgetn(trailer, kTrailerSize) != std::streamsize(kTrailerSize))
			return false;
		if (std::memcmp(trailer, kEndMagic, sizeof(kEndMagic)) != 0)
			return false;
		return covered || !streaming || readLittle<std::uint32_t>(trailer + 4) == input.checksum();
	};
	// None is for refusals where the checksum says nothing new: a cancellation, or a check that
	// has just failed.
	enum class Check { Data, None };
	auto refuse = [&](const std::string& reason, Check check = Check::Data) -> std::optional<OwningDataList> {
		std::string why = reason;
		// A parser's complaint may only be a result of changed bytes, so the checksum decides
		// which message is logged.
		if (held && check == Check::Data && !intact())
		{
			if (repeats)
				repeats->discard();
			held->discard();
			why = "the data is damaged (checksum mismatch)";
		}
		// A file that could not be read is reported by its reader, with its path.
		if (!input.ok())
		{
			if (repeats)
				repeats->discard();
			if (held)
				held->discard();
			return std::nullopt;
		}
		repeats.reset();
		held.reset();
		Log::error(kTalvenorFileCategory, "Cannot read the data file: " + why);
		return std::nullopt;
	};

	NestingGuard nesting;
	if (nesting.tooDeep())
		return refuse(fmt::format("data files are nested deeper than {} levels", kMaxNesting));

	std::istream stream(&input);
	// Taking the smaller value keeps the unsigned difference at 0 when the position lies past the
	// end.
	const std::uint64_t available = input.end() - std::min(start, input.end());
	char header[kHeaderSize];
	if (available < kHeaderSize || input.sgetn(header, kHeaderSize) != std::streamsize(kHeaderSize) || !startsWithMagic(header, kHeaderSize))
		return refuse("the data does not start with a data-file header");
	const auto version = readLittle<std::uint32_t>(header + 8);
	const auto flags = readLittle<std::uint32_t>(header + 12);
	total = readLittle<std::uint64_t>(header + 16);
	if (version != formatVersion)
		return refuse(fmt::format("format version {} is not supported (this build reads version {})", version, formatVersion));
	if (flags != 0)
		return refuse(fmt::format("unknown format flags {:#x}", flags));
	// 24 + 5 + 8 gives 37 as the smallest length. The trailer positions computed later by
	// subtraction depend on this.
	if (total < kHeaderSize + kMinBodySize + kTrailerSize)
		return refuse(fmt::format("the declared length of {} bytes is too short for a data file", total));
	if (total > available)
		return refuse(fmt::format("the data is truncated: the file declares {} bytes, {} are there", total, available));
	if (!covered && input.inMemory())
	{
		const char* bytes = input.bytesAt(start, total);
		const auto size = static_cast<std::size_t>(total);
		// At a total of 37, the checksum runs over bytes 0 to 32 and is stored in bytes 33 to 36.
		if (std::memcmp(bytes + size - kTrailerSize, kEndMagic, sizeof(kEndMagic)) != 0 ||
			readLittle<std::uint32_t>(bytes + size - 4) != Crc32::compute(bytes, size - 4))
			return refuse("the data is damaged (checksum mismatch)");
	}
	if (streaming)
	{
		input.setChecksumEnd(start + total - 4);
		held.emplace();
	}
	repeats.emplace();

	const std::uint64_t bodyStart = start + kHeaderSize;
	const std::uint64_t bodyEnd = start + total - kTrailerSize;
	input.setView(bodyStart, bodyEnd);
	StreamReader reader(stream, bodyEnd - bodyStart);
	auto damaged = [&](const std::string& reason) { return refuse("the data is damaged: " + reason); };

	std::unique_ptr<Properties> block;
	bool hasBlock = false;
	if (!reader.readBool(hasBlock))
		return damaged(reader.error());
	if (hasBlock)
	{
		std::uint64_t length = 0;
		if (!reader.readCount(length, 1, "bytes"))
			return damaged(reader.error());
		std::string error;
		block = readBlockSection(stream, length, error);
		if (!block)
			return damaged("configuration block: " + error);
		// The block was read through another reader on the same stream; this one has to be told.
		reader.advance(length);
	}

	std::uint32_t count = 0;
	if (!reader.read(count))
		return damaged(reader.error());
	// With 100 bytes left, at most 2 records of 44 bytes fit, so a count of 3 fails before the
	// loop or its progress task is set up.
	if (!reader.fits(count, kMinRecordSize))
		return damaged(fmt::format("{} objects do not fit into the {} bytes left", count, reader.remaining()));
	if (index >= 0 && static_cast<std::uint32_t>(index) >= count)
		return refuse(fmt::format("object {} was asked for, the file holds {} objects", index, count));

	const auto plugins = pluginSnapshot();
	std::unique_ptr<Progress::Task> task = m_progress ? m_progress->addTask(index >= 0 ? 1 : static_cast<int>(count), "Loading data file") : nullptr;
	OwningDataList result;
	for (std::uint32_t i = 0; i < count; ++i)
	{
		std::uint32_t typeId = 0;
		std::uint64_t recordSize = 0;
		if (!reader.read(typeId) || !reader.readCount(recordSize, 1, "bytes"))
			return damaged(reader.error());
		if (index >= 0 && static_cast<std::uint32_t>(index) != i)
		{
			// A failed skip needs no test here: the next read fails as well, or the check after
			// the loop finds it.
			reader.skip(recordSize);
			continue;
		}
		if (task && task->wasCanceled())
			return refuse("canceled", Check::None);

		// The record's parts are read in their order: name, modality, the plug-in's bytes, the
		// data components and the custom properties.
		StreamReader record(stream, recordSize);
		// The record reader counts within this record, while the outer reader stands still until
		// the record is done and is then advanced by recordSize.
		std::string name;
		std::int32_t modality = 0;
		std::uint64_t dataSize = 0;
		if (!record.readString(name) || !record.read(modality) || !record.readCount(dataSize, 1, "bytes"))
			return damaged(fmt::format("object {}: {}", i, record.error()));
		const std::uint64_t dataAt = input.position();

		std::unique_ptr<Data> object;
		TalvenorFilePlugin* plugin = nullptr;
		try
		{
			// Newest first, as in saving; a plug-in declines a type by returning null.
			for (auto it = plugins.rbegin(); it != plugins.rend() && !object; ++it)
				if ((object = std::unique_ptr<Data>((*it)->loadInstance(typeId, formatVersion))))
					plugin = it->get();
			if (!object)
				return refuse(fmt::format("no data-file plug-in reads type id {} (object {})", typeId, i));

			object->setName(name);
			object->setModality(modality);
			bool loaded = false;
			{
				// The plug-in sees its own bytes only, positions from 0; the next part is found
				// by the length, whatever the plug-in read.
				input.setView(dataAt, dataAt + dataSize);
				std::istream dataStream(&input);
				plugin->setBlockType(typeId);
				loaded = plugin->beginBlockRead(dataStream) && plugin->load(typeId, object.get(), dataStream, m_progress) &&
						 plugin->endBlockRead(dataStream);
				input.setView(bodyStart, bodyEnd);
			}
			if (!loaded)
				return refuse(fmt::format("the data-file plug-in for type id {} could not read object {}", typeId, i));
			// The seek moves the shared buffer; advance() brings the record's own count level with
			// it.
			if (!input.seekTo(dataAt + dataSize) || !record.advance(dataSize))
				return damaged(fmt::format("object {}: unexpected end of data", i));

			std::uint64_t componentsSize = 0, customSize = 0;
			std::string error;
			if (!record.readCount(componentsSize, 1, "bytes"))
				return damaged(fmt::format("object {}: {}", i, record.error()));
			auto components = readBlockSection(stream, componentsSize, error);
			if (!components)
				return damaged(fmt::format("data components of object {}: {}", i, error));
			if (!record.advance(componentsSize) || !record.readCount(customSize, 1, "bytes"))
				return damaged(fmt::format("object {}: {}", i, record.error()));
			auto custom = readBlockSection(stream, customSize, error);
			if (!custom)
				return damaged(fmt::format("custom properties of object {}: {}", i, error));
			record.advance(customSize);
			// Unlike the plug-in's data, the record must be used up to its last byte; leftovers
			// mean its lengths disagree.
			if (record.remaining() != 0)
				return damaged(fmt::format("object {}: {} unexpected bytes at the end of the record", i, record.remaining()));
			reader.advance(recordSize);

			// Applied once all parts of the record have been read, with the data already in place:
			// flip, then components, then custom properties.
			plugin->applyFlipToEnsureConsistency(object.get());
			object->components().configure(components.get());
			if (!plugin->loadCustomProperties(object.get(), custom.get()))
				return refuse(fmt::format("the data-file plug-in for type id {} could not restore the custom properties of object {}", typeId, i));
		}
		catch (const std::exception& e)
		{
			input.setView(bodyStart, bodyEnd);
			return refuse(fmt::format("the data-file plug-in for type id {} failed on object {}: {}", typeId, i, e.what()));
		}
		result.add(std::move(object));
		if (task)
			task->incrementStep();
	}
	if (reader.failed())
		return damaged(reader.error());
	if (reader.remaining() != 0)
		return damaged(fmt::format("{} unexpected bytes after the last object", reader.remaining()));
	// For a streamed file that parsed without complaint, this is the first point where the
	// checksum is compared, so no object is handed out before it.
	if (!intact())
	{
		if (repeats)
			repeats->discard();
		if (held)
			held->discard();
		return refuse("the data is damaged (checksum mismatch)", Check::None);
	}
	repeats.reset();
	held.reset();

	// Set only on full success; until here a refusal leaves position 0 and no block.
	m_readPosition = static_cast<std::size_t>(total);
	m_ownedBlock = std::move(block);
	m_block = m_ownedBlock.get();
	return result;
}

TalvenorFilePlugin* TalvenorFile::addPlugin(std::unique_ptr<TalvenorFilePlugin> plugin)
{
	if (!plugin)
	{
		Log::error(kTalvenorFileCategory, "Cannot register a null data-file plug-in");
		return nullptr;
	}
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	// Appended at the back, where lookups start. The returned pointer is not an owner; it holds
	// until the plug-in is removed.
	r.plugins.push_back(std::move(plugin));
	return r.plugins.back().get();
}

bool TalvenorFile::removePlugin(const TalvenorFilePlugin* plugin)
{
	// Declared outside the locked scope, so that the plug-in's destructor, if this is the last
	// reference, runs after the mutex is released.
	std::shared_ptr<TalvenorFilePlugin> removed;
	{
		Registry& r = registry();
		std::lock_guard lock(r.mutex);
		auto it = std::find_if(r.plugins.begin(), r.plugins.end(), [&](const auto& p) { return p.get() == plugin; });
		if (!plugin || it == r.plugins.end())
			return false;
		removed = std::move(*it);
		r.plugins.erase(it);
	}
	return true;
}

std::vector<TalvenorFilePlugin*> TalvenorFile::plugins()
{
	std::vector<TalvenorFilePlugin*> result;
	for (const auto& plugin : pluginSnapshot())
		result.push_back(plugin.get());
	return result;
}

namespace {

// The listing and the removal below both build this text, which is how an entry is matched to its
// plug-in.
std::string addressText(const TalvenorFilePlugin* plugin)
{
	return fmt::format("{}", static_cast<const void*>(plugin));
}

// Data-file plug-ins that a plug-in library registers go when that library is unloaded.
const bool g_followedByPluginLoader = [] {
	// Runs during static initialization; the constant exists only to trigger it.
	PluginLoader::followRegistry({"data-file plug-ins",
								  [] {
									  std::vector<std::string> entries;
									  for (const auto* plugin : TalvenorFile::plugins())
										  entries.push_back(addressText(plugin));
									  return entries;
								  },
								  [](const std::string& entry) {
									  // Works on a copied list, so removing from the registry does
									  // not disturb the loop.
									  for (const auto* plugin : TalvenorFile::plugins())
										  if (addressText(plugin) == entry)
											  TalvenorFile::removePlugin(plugin);
								  }});
	return true;
}();

}

std::vector<unsigned int> TalvenorFile::pluginTypeIds()
{
	std::vector<unsigned int> result;
	// Several plug-ins may share an id; each id is listed once, at its first occurrence.
	for (const auto& plugin : pluginSnapshot())
		for (unsigned int id : plugin->typeIds())
			if (std::find(result.begin(), result.end(), id) == result.end())
				result.push_back(id);
	return result;
}

namespace {

// Closes the descriptor when it goes out of scope; close() reports the last write's failure.
class Descriptor
{
public:
	explicit Descriptor(int descriptor)
		: m_descriptor(descriptor)
	{
	}
	~Descriptor() { close(); }
	Descriptor(const Descriptor&) = delete;
	Descriptor& operator=(const Descriptor&) = delete;
	int get() const { return m_descriptor; }
	bool close()
	{
		// Set to -1 before closing, so the destructor does not close again; a descriptor already
		// closed or never opened counts as success.
		const int descriptor = std::exchange(m_descriptor, -1);
		return descriptor < 0 || ::close(descriptor) == 0;
	}

private:
	int m_descriptor;
};

}

bool TalvenorFile::saveToFile(const std::string& path, const Properties* block, const DataList& data, Progress* progress)
{
	// The file is written straight to disk as it is made, beside the target, which it replaces
	// once complete; whatever fails leaves no temporary and the old file as it was.
	ReplaceFile replace(path);
	const auto failed = [&](const std::string& reason) {
		replace.fail(reason);
		// An empty reason means write() has already logged the cause.
		if (!reason.empty())
			Log::error(kTalvenorFileCategory, "Cannot write the data file '" + path + "': " + reason);
		return false;
	};
	if (!replace.open())
		return failed(replace.error());
	{
		DataFileOutput output(replace.descriptor());
		TalvenorFile writer(nullptr, 0);
		writer.setProgress(progress);
		if (!writer.write(output, data, block))
			return failed("");
		if (!output.finish())
			return failed(output.error());
	}
	// The output is gone by now: its scope closes before the temporary takes the target's place.
	if (!replace.commit())
		return failed(replace.error());
	return true;
}

std::optional<TalvenorFile::Contents> TalvenorFile::loadFromFile(const std::string& path, Progress* progress)
{
	Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat status{};
	// Only regular files pass, since the size from fstat sets the limit for the input.
	if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
	{
		Log::error(kTalvenorFileCategory, "Cannot open the data file '" + path + "'");
		return std::nullopt;
	}
	// The file streams through one window into the objects it holds; its checksum is taken on
	// the way and verified at its end, and a mismatch discards everything read.
	DataFileInput input(file.get(), static_cast<std::uint64_t>(status.st_size));
	TalvenorFile reader(nullptr, 0);
	reader.setProgress(progress);
	auto data = reader.read(input, -1, false);
	// read() stays silent about an input that failed, so the path is logged here; other refusals
	// it has logged already.
	if (!input.ok())
	{
		Log::error(kTalvenorFileCategory, "Cannot read the data file '" + path + "'");
		return std::nullopt;
	}
	if (!data)
		return std::nullopt;
	return Contents{std::move(*data), reader.takeBlock()};
}

}
