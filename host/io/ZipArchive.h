// A zip archive on disk (libzip underneath): reading entries into memory or into a folder, and
// adding files and folder trees. Nothing here throws: failures are logged at level 4 in the
// category "Core.ZipArchive" and reported as false or empty results.
//
// Entry names are "/"-separated paths relative to the archive's root; folders are stored as
// entries ending in "/". Reading refuses names that could leave the target folder (absolute
// names, ".." or "." components, empty components, backslashes, drive prefixes, NUL bytes) and
// entries too large to be plausible (see the limits below), both for the whole archive before
// anything is written; what entries really give is counted against the same limits while they
// stream.
//
// Additions are collected and written when the archive is closed: close() replaces the file at
// the path as a whole through ReplaceFile (libzip streams the archive into the facility's
// temporary, which is renamed over the file; libzip makes no temporary of its own), or leaves it
// untouched when the commit fails or any addition failed. The destructor closes an archive that is still open,
// unless it is destroyed by an exception leaving its scope.
#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/Filesystem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Talvenor::Compression::zip {

class ZipArchive
{
public:
	enum Policy : int
	{
		OpenExisting = 0,       // the archive must exist; additions are written on close()
		CreateOrOverwrite = 1   // starts empty; close() replaces an existing file
	};

	enum CompressionAlgorithm : int
	{
		Store = 0,
		Deflate = 1
	};

	// Limits of what is read or added: bytes of one entry and the number of entries.
	static constexpr std::uint64_t maxEntrySize = std::uint64_t(4) << 30;
	static constexpr std::uint64_t maxEntries = 1000000;

	// What reading takes from an archive at most. Sizes recorded in an archive are only claims:
	// a claim over a limit refuses the archive at once, and what an entry really gives is
	// counted while it streams, so that nothing is ever allocated or written from a claim.
	struct ReadLimits
	{
		// Bytes all entries of one extraction give together; extractAll() lowers it further to
		// the free space of the target folder.
		std::uint64_t totalSize = std::uint64_t(16) << 30;
		// Bytes of one entry whose name ends in ".json" (any case).
		std::uint64_t jsonFileSize = std::uint64_t(64) << 20;
		// Uncompressed to compressed bytes of one entry, checked once the entry gave more than
		// compressionRatioFromSize bytes. Deflate reaches about 1030:1 on constant data (an empty
		// label map), so the default lets every deflated entry through and stops the methods
		// that compress without bound (bzip2, xz, zstd); deflate bombs meet the size limits.
		double compressionRatio = 1100.0;
		std::uint64_t compressionRatioFromSize = std::uint64_t(1) << 20;
	};
	// The host settings: parameters "maxTotalSize", "maxJsonFileSize", "maxCompressionRatio" and
	// "compressionRatioFromSize" of the sub-block "ZipArchive" of IoAlgorithm::globalSettings(),
	// the defaults above for those not set. A value that cannot be used keeps the default
	// (level-3 message). Read when a read starts.
	static ReadLimits readLimits();

	// Opens or creates the archive; check isOpen(). A policy other than 0 or 1 is refused.
	ZipArchive(const Filesystem::Path& path, int policy);
	// Closes the archive when neither close() nor discard() ran (a failure is only logged), or
	// discards it when the archive goes because an exception leaves its scope.
	~ZipArchive();
	ZipArchive(const ZipArchive&) = delete;
	ZipArchive& operator=(const ZipArchive&) = delete;

	bool isOpen() const;
	const Filesystem::Path& path() const;

	// Names of the entries in archive order, pending additions included.
	std::vector<std::string> entries() const;

	// The bytes of the file entry with exactly this name; empty when there is none, when it is a
	// folder, or when it cannot be read or breaks maxEntrySize or the read limits.
	std::optional<ByteBuffer> extractSingle(const std::string& name) const;

	// Writes every entry below the target folder (created when missing), folders included. The
	// whole archive is checked first: one unsafe name, an encrypted entry, an unsupported
	// compression method or a recorded size over the limits refuses it with nothing written (an
	// archive holding a name twice does not even open). A failure while writing, an entry giving
	// more than recorded included, removes what this call wrote. Existing files of the same names are replaced; symbolic links met on the way are
	// never followed (refused).
	bool extractAll(const Filesystem::Directory& target) const;

	// Where extractAll() with a choice puts the bytes of one file entry.
	enum class Placement
	{
		File,    // written below the target folder, as extractAll() writes it
		Memory,  // handed to the taker
		Check    // read through and counted against the limits, then dropped
	};
	// extractAll() that writes only the file entries `place` answers File for; the folders on the
	// way to them are made, no others. The checks, the limits (the free space of the target
	// included) and the roll-back of what was written are those of extractAll(); every entry is
	// read whole, so one that gives other bytes than recorded refuses the archive whatever its
	// placement. A name that is a file and also lies on the way to another entry is refused before
	// anything is read, as the folder tree could not hold both. `take` gets the entries placed in
	// memory in archive order, each once it was read whole. `place` gets each file entry's name and
	// recorded size (which has passed the limits; the bytes given are counted again). An entry
	// placed in memory takes no more memory than its recorded size, so that `place` decides what
	// the entries take.
	bool extractAll(const Filesystem::Directory& target, const std::function<Placement(const std::string& name, std::uint64_t size)>& place,
		const std::function<void(const std::string& name, ByteBuffer bytes)>& take) const;

	// Adds a regular file under its file name, or a folder under its name followed by "/" and
	// everything below it, sorted by name, under "<folder>/<relative path>". Symbolic links and
	// other special files are refused, as are files over maxEntrySize and names that reading
	// would refuse. algorithm: 0 store, 1 deflate; level: 0 the library's default, 1 to 9.
	// A failed addition marks the archive as failed: close() then writes nothing and answers
	// false.
	bool add(const Filesystem::Path& path, int algorithm = Deflate, int level = 0);

	// Writes the pending additions (an archive created empty is written as an empty archive) and
	// closes. False, with the file at the path unchanged, when an addition failed or the commit
	// failed. Later calls answer the first call's result.
	bool close();
	// Closes without writing anything.
	void discard();

	// Whether reading accepts this entry name (a trailing "/" marks a folder).
	static bool isSafeEntryName(std::string_view name);

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};

}
