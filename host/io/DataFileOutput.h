// The stream buffer a data file is written through, into memory or straight into a file.
//
// Bytes pass once, through a window small enough to stay in the processor's cache; their
// checksum is taken there, before they go on. Lengths that the format writes before their
// content are filled in later (patch()), and the checksum is corrected for the change instead of
// being taken again. Checksummed ranges nest: a data file stored inside the bytes of another
// one's object is written straight into the outer file, and its checksum is folded into the
// outer one, so every byte is checksummed exactly once.
//
// The std::ostream positions (tellp, seekp) count from origin(): a plug-in sees only its own
// bytes. Seeking back and writing overwrites (checksums follow); seeking past the end fails.
// A failure of the target (no memory, a full disk) makes ok() false and every later write fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace Talvenor {

class DataFileOutput : public std::streambuf
{
public:
	// Appends to `target`; positions count from its size at construction. finish() hands over
	// the last bytes.
	explicit DataFileOutput(std::vector<char>& target);
	// Writes to the file from its first byte on, replacing what is there. The descriptor must be
	// open for reading too (checksums of filled-in lengths read the bytes they replace); it
	// stays open and owned by the caller.
	explicit DataFileOutput(int descriptor);
	~DataFileOutput() override;
	DataFileOutput(const DataFileOutput&) = delete;
	DataFileOutput& operator=(const DataFileOutput&) = delete;

	bool ok() const { return m_error.empty(); }
	const std::string& error() const { return m_error; }

	// Bytes written so far, and whether the next write appends (no seek back is pending).
	std::uint64_t size() const { return m_windowStart + filled(); }
	bool atEnd() const { return !m_overwriting; }
	void seekToEnd();

	std::uint64_t origin() const { return m_origin; }
	void setOrigin(std::uint64_t origin) { m_origin = origin; }

	// Writes `size` bytes over bytes written before, at position `at` (counted from the first
	// byte, not from the origin); false when they were not written yet or the target fails.
	bool patch(std::uint64_t at, const void* bytes, std::size_t size);

	// Opens a checksummed range at the current end, inside the ranges open; returns its depth.
	std::size_t beginChecksum();
	// The checksum of the innermost range, up to the current end.
	std::uint32_t checksum();
	// Closes the innermost range; its bytes count for the enclosing one from then on.
	void endChecksum();
	// Closes the range of that depth and those inside it, and takes back every byte from its
	// start on (a nested file that could not be written leaves nothing behind).
	void abandonChecksum(std::size_t depth);

	// Hands the bytes still in the window to the target; false when anything failed.
	bool finish();

	// Bytes passed through the window at a time.
	static constexpr std::size_t windowSize = std::size_t(256) << 10;

protected:
	int_type overflow(int_type c) override;
	std::streamsize xsputn(const char* data, std::streamsize count) override;
	pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
	pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
	struct Range
	{
		std::uint64_t start;
		std::uint32_t crc;
	};

	std::size_t filled() const { return m_overwriting ? m_filled : static_cast<std::size_t>(pptr() - pbase()); }
	void resetWindow(std::size_t filled);
	void syncChecksum();
	bool flushWindow();
	bool overwrite(const char* data, std::size_t count);
	bool fail(const std::string& reason);

	// The target: the vector or the file.
	bool targetAppend(const char* data, std::size_t count);
	bool targetWrite(std::uint64_t at, const char* data, std::size_t count);
	bool targetRead(std::uint64_t at, char* data, std::size_t count);
	bool targetTruncate(std::uint64_t size);

	std::vector<char>* m_vector = nullptr;
	std::size_t m_vectorOrigin = 0;
	int m_descriptor = -1;

	std::unique_ptr<char[]> m_window;
	std::uint64_t m_windowStart = 0;  // position of the window's first byte
	std::uint64_t m_checksummed = 0;  // bytes before this are in the checksums
	std::vector<Range> m_ranges;

	std::uint64_t m_origin = 0;
	bool m_overwriting = false;
	std::size_t m_filled = 0;    // bytes in the window while overwriting
	std::uint64_t m_cursor = 0;  // where the next byte goes while overwriting

	std::string m_error;
};

}
