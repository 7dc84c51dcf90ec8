// The host's data file: one configuration block and an ordered list of data objects, each
// stored through the data-file plug-in registered for its type, in a byte buffer.
//
// The format (host/io/README.md) is versioned, little-endian and self-delimiting: a header with
// a magic number and the file's total length, the block, one record per object (type id, record
// length, the object's name, modality, plug-in bytes, data components and custom properties)
// and a trailer with a CRC-32 of the whole file. Bytes after the file in the buffer are left
// alone, so a plug-in can store a complete file inside its own bytes and go on after it
// (getReadPosition()).
//
// Reading never trusts the data: damaged, truncated or foreign input gives an empty result and
// a level-4 message in "Core.TalvenorFile", never a read outside the buffer or an allocation
// larger than the buffer justifies.
//
// The plug-in registry is process-wide and thread-safe; the host's own plug-ins (meshes, point
// clouds, graphs, image sets; host/io/HostFilePlugins.h) are in it from its first use. A file
// object itself is used from one thread at a time.
#pragma once

#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvenor {

class DataFileInput;
class DataFileOutput;
class Progress;
class Properties;
class TalvenorFilePlugin;

class TalvenorFile
{
public:
	// Version of the format written; files of other versions are refused.
	static constexpr std::uint32_t formatVersion = 1;
	static constexpr std::size_t magicSize = 8;

	// Whether the bytes begin with the magic number of a data file.
	static bool startsWithMagic(const char* bytes, std::size_t size);

	// What loadFromFile() gives: the objects and the block (null when the file stored none).
	struct Contents
	{
		OwningDataList data;
		std::unique_ptr<Properties> block;
	};

	// A file object over the buffer, which must outlive it.
	explicit TalvenorFile(std::vector<char>& buffer);
	// A file object that reads the file at the start of `size` bytes at `bytes`, which must
	// outlive it, in place; save() without a stream refuses.
	TalvenorFile(const char* bytes, std::size_t size);
	// A file object that reads the file at the stream's position; save() without a stream
	// refuses. Inside a data file being read (the stream its plug-ins are handed), the file is
	// read straight from the outer one and is covered by its checksum; any other stream is read
	// into memory first. After a successful load() the stream is just after the file.
	explicit TalvenorFile(std::istream& stream);
	~TalvenorFile();
	TalvenorFile(const TalvenorFile&) = delete;
	TalvenorFile& operator=(const TalvenorFile&) = delete;

	// The configuration block. Before save(): the block to write (not owned; null writes none).
	// After load(): the block read, owned by the file object (null when the file holds none);
	// takeBlock() hands it over to the caller, leaving null behind. setBlock() drops a block
	// still owned from a load.
	Properties* block() const { return m_block; }
	void setBlock(Properties* block);
	std::unique_ptr<Properties> takeBlock();

	// Accepted and kept; the format stores data uncompressed.
	void setCompressionOptions(int a, int b, int c, int d) { m_compressionOptions = {a, b, c, d}; }
	std::array<int, 4> compressionOptions() const { return m_compressionOptions; }

	// Handed to the plug-ins; save() and load() also report one step per object to it and stop
	// (failing) when it is cancelled.
	void setProgress(Progress* progress) { m_progress = progress; }

	// Replaces the buffer's content by the block and the objects, in list order. False (logged,
	// buffer unchanged) when an object has no plug-in, a plug-in fails or the run is cancelled.
	bool save(const DataList& data);
	// Writes the file to the stream instead. Into the stream a data file hands its plug-ins, the
	// file goes straight into the outer file (see the format's notes on nested files), and on
	// failure its bytes are taken back; any other stream gets the bytes in one write once the
	// file is complete. False (logged) as save().
	bool save(const DataList& data, std::ostream& stream);

	// Reads the file at the start of the buffer: every object in stored order with index -1,
	// only the object at that stored position otherwise (the others are skipped unread).
	// Empty (logged) on any failure; the block is then null.
	std::optional<OwningDataList> load(int index = -1);

	// Bytes of the buffer that the last successful load() consumed (the file's length); 0 after
	// a failed one.
	std::size_t getReadPosition() const { return m_readPosition; }

	// Registers a plug-in and takes ownership; returns it, or null (logged) for null. Plug-ins
	// registered later are asked first, so a plug-in library can take over a type.
	static TalvenorFilePlugin* addPlugin(std::unique_ptr<TalvenorFilePlugin> plugin);
	// Unregisters and destroys the plug-in; false when it is not registered. A plug-in library
	// removes its plug-ins before it is unloaded, while no file is being read or written.
	static bool removePlugin(const TalvenorFilePlugin* plugin);
	// The registered plug-ins in registration order.
	static std::vector<TalvenorFilePlugin*> plugins();
	// The type ids the registered plug-ins list (TalvenorFilePlugin::typeIds), in registration
	// order, each once.
	static std::vector<unsigned int> pluginTypeIds();

	// Writes a data file to disk. The file appears complete or not at all: it is written beside
	// the target and then renamed onto it. False (logged) on failure.
	static bool saveToFile(const std::string& path, const Properties* block, const DataList& data, Progress* progress = nullptr);
	// Reads a data file from disk, streaming it into the objects (the whole file is never held in
	// memory); empty (logged) on failure, and then nothing read is kept.
	static std::optional<Contents> loadFromFile(const std::string& path, Progress* progress = nullptr);

private:
	bool write(DataFileOutput& out, const DataList& data, const Properties* block);
	// Reads the file at the input's position, up to the input's end. `covered`: the bytes belong
	// to a file whose checksum covers them (verified, or being taken as they pass).
	std::optional<OwningDataList> read(DataFileInput& input, int index, bool covered);

	std::vector<char>* m_buffer = nullptr;
	const char* m_bytes = nullptr;
	std::size_t m_size = 0;
	std::istream* m_stream = nullptr;
	Properties* m_block = nullptr;
	std::unique_ptr<Properties> m_ownedBlock;
	std::array<int, 4> m_compressionOptions{};
	Progress* m_progress = nullptr;
	std::size_t m_readPosition = 0;
};

}
