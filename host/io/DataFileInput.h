// The stream buffer a data file is read through, from memory or straight from a file.
//
// A file is read front to back through one window that is reused for every piece, so small reads
// (counts, names, blocks) stay in the processor's cache; large reads (a mesh's arrays) go from the
// file straight into their destination. The checksum of the bytes up to checksumEnd() is taken
// as they arrive, each byte once, whichever way it came and whether a parser used it or skipped
// it: a seek forward reads (and checksums) the bytes it passes. A seek back inside the window
// costs nothing; one behind it reads the bytes again (a plug-in that read its bytes and goes
// back), without checksumming them twice. Bytes in memory are read in place and not checksummed
// (the caller verifies them before).
//
// The std::istream positions (tellg, seekg) count from the view's origin and end at the view's
// end: a plug-in sees only its own bytes. Seeking is lazy, so that a reader may ask for the end of
// its view and come back without reading anything. A failure of the file (an error, or the file
// ending before the size it had when it was opened) makes ok() false and every later read fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

namespace Talvenor {

class DataFileInput : public std::streambuf
{
public:
	// Reads `size` bytes at `bytes` in place; they must outlive the stream buffer.
	DataFileInput(const char* bytes, std::size_t size);
	// Reads `size` bytes of the file from its current offset on (normally its first byte). The
	// descriptor stays open and owned by the caller; nothing else may read it meanwhile.
	DataFileInput(int descriptor, std::uint64_t size);
	~DataFileInput() override;
	DataFileInput(const DataFileInput&) = delete;
	DataFileInput& operator=(const DataFileInput&) = delete;

	bool ok() const { return m_error.empty(); }
	const std::string& error() const { return m_error; }

	// Whether the bytes come from memory, and the bytes of [at, at + size) there (null for a file
	// or a range outside the bytes).
	bool inMemory() const { return m_descriptor < 0; }
	const char* bytesAt(std::uint64_t at, std::uint64_t size) const;

	// The position of the next byte read, counted from the first byte (not from the origin).
	std::uint64_t position() const;
	std::uint64_t size() const { return m_size; }

	// Reads and positions are confined to [origin, end), counted from the first byte; `end` is
	// at most size(). A view may not start after the position.
	std::uint64_t origin() const { return m_origin; }
	std::uint64_t end() const { return m_end; }
	void setView(std::uint64_t origin, std::uint64_t end);
	// Moves to a position inside the view, counted from the first byte; false (nothing moves)
	// outside the view.
	bool seekTo(std::uint64_t at);

	// The checksum covers the bytes before `end` (counted from the first byte); set it before the
	// window moves past the first piece. Without it nothing is checksummed.
	void setChecksumEnd(std::uint64_t end) { m_checksumEnd = end; }
	std::uint64_t checksumEnd() const { return m_checksumEnd; }
	// The checksum of every byte that arrived so far, up to checksumEnd().
	std::uint32_t checksum();

	// Bytes read from a file at a time; reads of at least directReadSize bytes skip the window.
	static constexpr std::size_t windowSize = std::size_t(256) << 10;
	static constexpr std::size_t directReadSize = std::size_t(16) << 10;

protected:
	int_type underflow() override;
	std::streamsize xsgetn(char* data, std::streamsize count) override;
	std::streamsize showmanyc() override;
	pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
	pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
	std::uint64_t windowEnd() const { return m_windowStart + m_filled; }
	// Sets the get area over the window, from `at`, up to the view's end.
	void exposeWindow(std::uint64_t at);
	// Moves to a pending position (never behind the window): inside it, or forward past bytes
	// that are read and checksummed on the way. False when the file fails.
	bool settle();
	// Checksums the window, then fills it with the bytes from its end on.
	bool refill();
	// Reads `count` bytes of the file at its offset (the window's end); false on an error or an
	// early end.
	bool readFile(char* into, std::size_t count);
	void addToChecksum(const char* bytes, std::uint64_t at, std::size_t count);
	bool fail(const std::string& reason);

	const char* m_window = nullptr;
	std::unique_ptr<char[]> m_ownWindow;
	int m_descriptor = -1;
	std::uint64_t m_size = 0;

	std::uint64_t m_windowStart = 0;  // position of the window's first byte
	std::size_t m_filled = 0;         // bytes in the window
	std::uint64_t m_origin = 0;
	std::uint64_t m_end = 0;
	bool m_pending = false;  // a seek that has not moved yet
	std::uint64_t m_pendingAt = 0;

	std::uint64_t m_checksumEnd = 0;
	std::uint64_t m_checksummed = 0;  // bytes before this are in the checksum
	std::uint32_t m_crc = 0;

	std::string m_error;
};

}
