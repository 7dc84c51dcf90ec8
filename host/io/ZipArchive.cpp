#include "host/io/ZipArchive.h"

#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/ReplaceFile.h"
#include "host/core/TemporaryRegistry.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>

#include <unistd.h>

namespace fs = std::filesystem;

namespace Talvenor::Compression::zip {

namespace {

const char* kZipArchiveCategory = "Core.ZipArchive";

// The bytes of an archive with no entries: only the end-of-central-directory record.
constexpr std::array<char, 22> kEmptyArchive = {'P', 'K', 5, 6};

// Bytes taken from an entry at a time while it streams.
constexpr std::size_t kChunkSize = std::size_t(256) << 10;

void logError(const std::string& message)
{
	Log::error(kZipArchiveCategory, message);
}

std::string quoted(const std::string& text)
{
	return "'" + text + "'";
}

std::uint32_t little32(const unsigned char* p)
{
	return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t little16(const unsigned char* p)
{
	return std::uint16_t(p[0] | p[1] << 8);
}

std::uint64_t little64(const unsigned char* p)
{
	return std::uint64_t(little32(p)) | std::uint64_t(little32(p + 4)) << 32;
}

bool readAt(std::ifstream& in, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out)
{
	out.resize(size);
	in.clear();
	in.seekg(static_cast<std::streamoff>(offset));
	in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
	return in && static_cast<std::size_t>(in.gcount()) == size;
}

// The entry names of the central directory as stored, byte for byte. libzip hands out names as C
// strings with NUL bytes replaced by blanks, so this is the only place where a NUL shows.
std::optional<std::vector<std::string>> rawEntryNames(const fs::path& path)
{
	std::error_code ec;
	const std::uint64_t fileSize = fs::file_size(path, ec);
	if (ec || fileSize < 22)
		return std::nullopt;
	std::ifstream in(path, std::ios::binary);
	const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 22 + 0xFFFF));
	const std::uint64_t tailStart = fileSize - tailSize;
	std::vector<unsigned char> tail;
	if (!readAt(in, tailStart, tailSize, tail))
		return std::nullopt;
	std::size_t end = tailSize - 22 + 1;
	std::optional<std::size_t> eocd;
	while (end-- > 0)
		if (little32(&tail[end]) == 0x06054b50 && end + 22 + little16(&tail[end + 20]) <= tailSize)
		{
			eocd = end;
			break;
		}
	if (!eocd)
		return std::nullopt;
	const unsigned char* record = &tail[*eocd];
	std::uint64_t count = little16(record + 10);
	std::uint64_t cdSize = little32(record + 12);
	std::uint64_t cdOffset = little32(record + 16);
	const std::uint64_t eocdPosition = tailStart + *eocd;
	if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF)
	{
		std::vector<unsigned char> locator, zip64;
		if (eocdPosition < 20 || !readAt(in, eocdPosition - 20, 20, locator) || little32(locator.data()) != 0x07064b50)
			return std::nullopt;
		const std::uint64_t zip64Position = little64(locator.data() + 8);
		if (zip64Position > eocdPosition || !readAt(in, zip64Position, 56, zip64) || little32(zip64.data()) != 0x06064b50)
			return std::nullopt;
		count = little64(zip64.data() + 32);
		cdSize = little64(zip64.data() + 40);
		cdOffset = little64(zip64.data() + 48);
	}
	if (cdOffset > eocdPosition || cdSize > eocdPosition - cdOffset || count > ZipArchive::maxEntries || count > cdSize / 46)
		return std::nullopt;
	std::vector<unsigned char> directory;
	if (!readAt(in, cdOffset, static_cast<std::size_t>(cdSize), directory))
		return std::nullopt;
	std::vector<std::string> names;
	names.reserve(static_cast<std::size_t>(count));
	std::size_t pos = 0;
	for (std::uint64_t i = 0; i < count; ++i)
	{
		if (directory.size() - pos < 46 || little32(&directory[pos]) != 0x02014b50)
			return std::nullopt;
		const std::size_t nameLength = little16(&directory[pos + 28]);
		const std::size_t rest = nameLength + little16(&directory[pos + 30]) + little16(&directory[pos + 32]);
		if (directory.size() - pos - 46 < rest)
			return std::nullopt;
		names.emplace_back(reinterpret_cast<const char*>(&directory[pos + 46]), nameLength);
		pos += 46 + rest;
	}
	return names;
}

bool isSymlink(const fs::path& path)
{
	std::error_code ec;
	return fs::is_symlink(fs::symlink_status(path, ec));
}

bool isJsonName(const std::string& name)
{
	constexpr std::string_view suffix = ".json";
	if (name.size() < suffix.size())
		return false;
	return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
		[](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// One size setting of the block into `value`; a value that does not read as a size keeps the
// default.
void readSizeSetting(const Properties& block, const std::string& name, std::uint64_t& value)
{
	if (!block.hasParam(name))
		return;
	unsigned long read = 0;
	if (block.param(name, read))
		value = read;
	else
		Log::warning(kZipArchiveCategory, "The zip setting \"" + name + "\" is not a byte count; the default of " + std::to_string(value) + " bytes stays");
}

// The first name that the archive's directory holds twice; empty when there is none, or when the
// archive cannot be opened without the consistency checks. Only for the message of an archive
// those checks refused: nothing else is read from it.
std::string duplicatedEntry(const Filesystem::Path& path)
{
	zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, nullptr);
	if (!archive)
		return {};
	std::string twice;
	std::set<std::string> seen;
	const zip_int64_t count = zip_get_num_entries(archive, 0);
	for (zip_int64_t i = 0; i < count && twice.empty(); ++i)
		if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW); name && !seen.insert(name).second)
			twice = name;
	zip_discard(archive);
	return twice;
}

// The file of a new archive, written through ReplaceFile: libzip streams the archive's bytes into
// this source while it closes the archive, the source puts them into the facility's temporary
// beside the target, and the temporary replaces the target when libzip commits. libzip makes no
// temporary of its own then, so that the one temporary is recorded and an interrupt removes it,
// and the archive is never held in memory: what libzip deflates goes to the disk a buffer at a
// time, whatever the size of the archive.
class ReplacementSource
{
public:
	explicit ReplacementSource(const std::string& target)
		: m_replace(target)
	{
		zip_error_init(&m_error);
	}
	~ReplacementSource() { zip_error_fini(&m_error); }
	ReplacementSource(const ReplacementSource&) = delete;
	ReplacementSource& operator=(const ReplacementSource&) = delete;

	static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command)
	{
		return static_cast<ReplacementSource*>(self)->handle(data, length, command);
	}

	// Why the archive could not be written, in the facility's or the system's words; empty when
	// nothing failed here.
	const std::string& reason() const { return m_reason; }

private:
	zip_int64_t fail(int zipCode, int systemCode, const std::string& reason)
	{
		zip_error_set(&m_error, zipCode, systemCode);
		if (m_reason.empty())
			m_reason = reason;
		return -1;
	}

	zip_int64_t failWrite(int systemCode)
	{
		const zip_int64_t result = fail(ZIP_ER_WRITE, systemCode, std::strerror(systemCode));
		m_replace.discard();
		return result;
	}

	zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command)
	{
		const int fd = m_replace.descriptor();
		switch (command)
		{
		case ZIP_SOURCE_SUPPORTS:
			return ZIP_SOURCE_SUPPORTS_WRITABLE;
		case ZIP_SOURCE_STAT:
			// The archive is made new: libzip reads nothing of what is at the target now.
			zip_error_set(&m_error, ZIP_ER_READ, ENOENT);
			return -1;
		case ZIP_SOURCE_OPEN:
		case ZIP_SOURCE_CLOSE:
		case ZIP_SOURCE_FREE:
			return 0;
		case ZIP_SOURCE_READ:
		case ZIP_SOURCE_SEEK:
		case ZIP_SOURCE_TELL:
			zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
			return -1;
		case ZIP_SOURCE_ERROR:
			return zip_error_to_data(&m_error, data, length);
		case ZIP_SOURCE_BEGIN_WRITE:
			m_reason.clear();
			if (!m_replace.open())
				return fail(ZIP_ER_TMPOPEN, 0, m_replace.error());
			return 0;
		case ZIP_SOURCE_WRITE:
		{
			if (fd < 0)
				return fail(ZIP_ER_WRITE, 0, m_replace.error().empty() ? "the file was not opened" : m_replace.error());
			const char* bytes = static_cast<const char*>(data);
			zip_uint64_t done = 0;
			while (done < length)
			{
				const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(std::min<zip_uint64_t>(length - done, std::size_t(1) << 30)));
				if (n < 0 && errno == EINTR)
					continue;
				if (n <= 0)
					return failWrite(n < 0 ? errno : ENOSPC);
				done += static_cast<zip_uint64_t>(n);
			}
			return static_cast<zip_int64_t>(done);
		}
		case ZIP_SOURCE_SEEK_WRITE:
		{
			const zip_source_args_seek_t* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &m_error);
			if (!seek)
				return -1;
			if (fd < 0 || ::lseek(fd, static_cast<off_t>(seek->offset), seek->whence) < 0)
				return fail(ZIP_ER_SEEK, fd < 0 ? EBADF : errno, std::strerror(fd < 0 ? EBADF : errno));
			return 0;
		}
		case ZIP_SOURCE_TELL_WRITE:
		{
			const off_t at = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_CUR);
			if (at < 0)
				return fail(ZIP_ER_TELL, fd < 0 ? EBADF : errno, std::strerror(fd < 0 ? EBADF : errno));
			return static_cast<zip_int64_t>(at);
		}
		case ZIP_SOURCE_COMMIT_WRITE:
			if (!m_replace.commit())
				return fail(ZIP_ER_WRITE, 0, m_replace.error());
			return 0;
		case ZIP_SOURCE_ROLLBACK_WRITE:
			m_replace.discard();
			return 0;
		case ZIP_SOURCE_REMOVE:
			// Asked for an archive without entries, which close() writes itself: nothing to do.
			return 0;
		default:
			zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
			return -1;
		}
	}

	ReplaceFile m_replace;
	zip_error_t m_error;
	std::string m_reason;
};

}

ZipArchive::ReadLimits ZipArchive::readLimits()
{
	ReadLimits limits;
	const Properties settings = IoAlgorithm::globalSettings();
	const Properties* block = settings.subProperties("ZipArchive");
	if (!block)
		return limits;
	readSizeSetting(*block, "maxTotalSize", limits.totalSize);
	readSizeSetting(*block, "maxJsonFileSize", limits.jsonFileSize);
	readSizeSetting(*block, "compressionRatioFromSize", limits.compressionRatioFromSize);
	if (block->hasParam("maxCompressionRatio"))
	{
		double ratio = 0.0;
		if (block->param("maxCompressionRatio", ratio) && std::isfinite(ratio) && ratio >= 1.0)
			limits.compressionRatio = ratio;
		else
			Log::warning(kZipArchiveCategory, "The zip setting \"maxCompressionRatio\" is not a finite number of at least 1; the default of " +
				std::to_string(static_cast<int>(limits.compressionRatio)) + " stays");
	}
	return limits;
}

struct ZipArchive::Impl
{
	Filesystem::Path path;
	int policy = OpenExisting;
	zip_t* archive = nullptr;
	// Where a new archive is written; it outlives the archive that writes through it.
	std::unique_ptr<ReplacementSource> replacement;
	bool additionFailed = false;
	std::optional<bool> closeResult;
	// Exceptions in flight when the archive was made, to tell unwinding in the destructor.
	int uncaughtExceptions = std::uncaught_exceptions();

	std::string libraryError() const { return zip_strerror(archive); }

	struct Entry
	{
		zip_uint64_t index = 0;
		std::string name;
		zip_uint64_t size = 0;            // as recorded
		zip_uint64_t compressedSize = 0;  // as recorded
	};

	// The largest number of bytes the entry may give under the limits, before the total.
	static std::uint64_t entryLimit(const Entry& entry, const ReadLimits& limits);
	// Why the recorded sizes of the entry break the limits; empty when they do not.
	static std::string recordedSizeProblem(const Entry& entry, const ReadLimits& limits, std::uint64_t totalBefore);
	// Every entry with its checks passed, or empty (logged) when one fails.
	std::optional<std::vector<Entry>> checkedEntries(const ReadLimits& limits) const;
	// Streams the entry into `sink` chunk by chunk, counting what really comes out against its
	// recorded size and the limits; `total` counts the bytes of the whole read and grows. The
	// sink answers empty when it took the bytes, otherwise why it could not. Empty on success,
	// otherwise the reason.
	std::string streamEntry(const Entry& entry, const ReadLimits& limits, std::uint64_t& total,
		const std::function<std::string(const char*, std::size_t)>& sink) const;
	bool extractEntry(const Entry& entry, const ReadLimits& limits, std::uint64_t& total, const fs::path& target) const;
	bool addFile(const std::string& name, const fs::path& file, int algorithm, int level);
	bool addTree(const std::string& name, const fs::path& folder, int algorithm, int level);
	bool failAddition(const std::string& message);
};

bool ZipArchive::isSafeEntryName(std::string_view name)
{
	if (name.empty() || name.size() > 4096 || name.front() == '/')
		return false;
	if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
		return false;
	if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
		return false;
	if (name.back() == '/')
		name.remove_suffix(1);
	std::size_t start = 0;
	while (true)
	{
		const std::size_t slash = name.find('/', start);
		const std::string_view component = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
		if (component.empty() || component == "." || component == "..")
			return false;
		if (slash == std::string_view::npos)
			return true;
		start = slash + 1;
	}
}

ZipArchive::ZipArchive(const Filesystem::Path& path, int policy)
	: m_impl(std::make_unique<Impl>())
{
	m_impl->path = path;
	m_impl->policy = policy;
	if (policy != OpenExisting && policy != CreateOrOverwrite)
	{
		logError("Cannot open the zip archive " + quoted(path.string()) + ": unknown policy " + std::to_string(policy));
		return;
	}
	if (const std::string problem = policy == OpenExisting ? path.notAFileReason() : ""; !problem.empty())
	{
		logError("Cannot open the zip archive " + quoted(path.string()) + ": " + problem);
		return;
	}
	const Filesystem::Path folder = path.native().parent_path().empty() ? Filesystem::Path(".") : path.parentPath();
	if (policy == CreateOrOverwrite && (path.empty() || path.isDirectory() || !folder.isDirectory()))
	{
		logError("Cannot create the zip archive " + quoted(path.string()) + ": not a file location in an existing folder");
		return;
	}
	// A new archive replaces a regular file that the user may write only, and is written through
	// symbolic links (see ReplaceFile); what is there is refused now rather than after the
	// additions.
	std::string file = path.string();
	if (const std::string problem = policy == CreateOrOverwrite ? ReplaceFile::checkTarget(path.string(), file) : ""; !problem.empty())
	{
		logError("Cannot create the zip archive " + quoted(path.string()) + ": " + problem);
		return;
	}
	if (policy == CreateOrOverwrite)
	{
		// Written through the replacement source when closed, never by libzip's own temporary.
		m_impl->replacement = std::make_unique<ReplacementSource>(path.string());
		zip_error_t zipError;
		zip_error_init(&zipError);
		zip_source_t* source = zip_source_function_create(&ReplacementSource::callback, m_impl->replacement.get(), &zipError);
		if (source)
		{
			m_impl->archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &zipError);
			if (!m_impl->archive)
				zip_source_free(source);
		}
		if (!m_impl->archive)
			logError("Cannot create the zip archive " + quoted(path.string()) + ": " + zip_error_strerror(&zipError));
		zip_error_fini(&zipError);
		return;
	}
	int error = 0;
	// The consistency checks refuse, among others, archives with a name twice and local headers
	// that contradict the central directory.
	m_impl->archive = zip_open(file.c_str(), ZIP_CHECKCONS, &error);
	if (m_impl->archive)
		return;
	if (const std::string twice = error == ZIP_ER_EXISTS ? duplicatedEntry(path) : ""; !twice.empty())
	{
		logError("Cannot open the zip archive " + quoted(path.string()) + ": it holds the entry " + quoted(twice) + " twice");
		return;
	}
	zip_error_t zipError;
	zip_error_init_with_code(&zipError, error);
	logError("Cannot open the zip archive " + quoted(path.string()) + ": " + zip_error_strerror(&zipError));
	zip_error_fini(&zipError);
}

ZipArchive::~ZipArchive()
{
	if (!isOpen())
		return;
	// Leaving by an exception means the additions may be incomplete: nothing is written then.
	if (std::uncaught_exceptions() > m_impl->uncaughtExceptions)
		discard();
	else
		close();
}

bool ZipArchive::isOpen() const
{
	return m_impl->archive != nullptr;
}

const Filesystem::Path& ZipArchive::path() const
{
	return m_impl->path;
}

std::vector<std::string> ZipArchive::entries() const
{
	std::vector<std::string> names;
	if (!isOpen())
		return names;
	const zip_int64_t count = zip_get_num_entries(m_impl->archive, 0);
	for (zip_int64_t i = 0; i < count; ++i)
		if (const char* name = zip_get_name(m_impl->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS))
			names.emplace_back(name);
	return names;
}

std::uint64_t ZipArchive::Impl::entryLimit(const Entry& entry, const ReadLimits& limits)
{
	return isJsonName(entry.name) ? std::min(maxEntrySize, limits.jsonFileSize) : maxEntrySize;
}

std::string ZipArchive::Impl::recordedSizeProblem(const Entry& entry, const ReadLimits& limits, std::uint64_t totalBefore)
{
	const std::string size = std::to_string(entry.size) + " bytes";
	if (entry.size > entryLimit(entry, limits))
		return "its recorded size of " + size + " exceeds the limit of " + std::to_string(entryLimit(entry, limits)) + " bytes";
	if (totalBefore > limits.totalSize || entry.size > limits.totalSize - totalBefore)
		return "its recorded size of " + size + " takes the archive over the limit of " + std::to_string(limits.totalSize) + " bytes in all";
	if (entry.size > limits.compressionRatioFromSize && static_cast<double>(entry.size) > limits.compressionRatio * static_cast<double>(entry.compressedSize))
		return "its recorded size of " + size + " from " + std::to_string(entry.compressedSize) + " compressed bytes exceeds the compression ratio limit of " +
			std::to_string(static_cast<long long>(limits.compressionRatio)) + ":1";
	return {};
}

std::string ZipArchive::Impl::streamEntry(const Entry& entry, const ReadLimits& limits, std::uint64_t& total,
	const std::function<std::string(const char*, std::size_t)>& sink) const
{
	// Closed on every way out, a std::bad_alloc from the sink included.
	const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> opened(zip_fopen_index(archive, entry.index, 0), &zip_fclose);
	zip_file_t* const file = opened.get();
	if (!file)
		return libraryError();
	const std::uint64_t limit = entryLimit(entry, limits);
	const std::uint64_t totalLeft = limits.totalSize - std::min(total, limits.totalSize);
	// No larger than the entry needs (one byte more tells an entry longer than recorded), and not
	// zeroed: an archive of many small entries would otherwise spend its time clearing buffers.
	const std::size_t capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(entry.size + 1, 4096, kChunkSize));
	const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
	std::uint64_t done = 0;
	std::string failure;
	while (failure.empty())
	{
		const zip_int64_t got = zip_fread(file, buffer.get(), capacity);
		if (got < 0)
		{
			failure = zip_file_strerror(file);
			break;
		}
		if (got == 0)
			break;
		done += static_cast<std::uint64_t>(got);
		if (done > entry.size)
			failure = "the entry is longer than recorded";
		else if (done > limit)
			failure = "the entry gives more than the limit of " + std::to_string(limit) + " bytes";
		else if (done > totalLeft)
			failure = "the archive gives more than the limit of " + std::to_string(limits.totalSize) + " bytes in all";
		else if (done > limits.compressionRatioFromSize && static_cast<double>(done) > limits.compressionRatio * static_cast<double>(entry.compressedSize))
			failure = "the entry exceeds the compression ratio limit of " + std::to_string(static_cast<long long>(limits.compressionRatio)) + ":1";
		else if (const std::string why = sink(buffer.get(), static_cast<std::size_t>(got)); !why.empty())
			failure = "its bytes cannot be written: " + why;
	}
	if (failure.empty() && done != entry.size)
		failure = "the entry ends early";
	if (failure.empty())
		total += done;
	return failure;
}

std::optional<ByteBuffer> ZipArchive::extractSingle(const std::string& name) const
{
	if (!isOpen())
	{
		logError("Cannot read " + quoted(name) + " from the zip archive " + quoted(m_impl->path.string()) + ": the archive is not open");
		return std::nullopt;
	}
	const std::string where = quoted(name) + " from the zip archive " + quoted(m_impl->path.string());
	const zip_int64_t index = name.empty() || name.back() == '/' ? -1 : zip_name_locate(m_impl->archive, name.c_str(), ZIP_FL_ENC_GUESS);
	if (index < 0)
	{
		logError("Cannot read " + where + ": no such file entry");
		return std::nullopt;
	}
	zip_stat_t stat;
	zip_stat_init(&stat);
	if (zip_stat_index(m_impl->archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
	{
		logError("Cannot read " + where + ": " + m_impl->libraryError());
		return std::nullopt;
	}
	const Impl::Entry entry{static_cast<zip_uint64_t>(index), name, stat.size, (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0};
	const ReadLimits limits = readLimits();
	if (const std::string problem = Impl::recordedSizeProblem(entry, limits, 0); !problem.empty())
	{
		logError("Cannot read " + where + ": " + problem);
		return std::nullopt;
	}
	// Grown as bytes arrive: the recorded size may be a lie.
	std::vector<char> bytes;
	std::uint64_t total = 0;
	const std::string failure = m_impl->streamEntry(entry, limits, total, [&bytes](const char* data, std::size_t size) {
		bytes.insert(bytes.end(), data, data + size);
		return std::string();
	});
	if (!failure.empty())
	{
		logError("Cannot read " + where + ": " + failure);
		return std::nullopt;
	}
	return ByteBuffer(std::move(bytes));
}

std::optional<std::vector<ZipArchive::Impl::Entry>> ZipArchive::Impl::checkedEntries(const ReadLimits& limits) const
{
	const std::string where = "Refusing to extract the zip archive " + quoted(path.string()) + ": ";
	const zip_int64_t count = zip_get_num_entries(archive, 0);
	if (count < 0 || static_cast<std::uint64_t>(count) > maxEntries)
	{
		logError(where + "too many entries");
		return std::nullopt;
	}
	const zip_int64_t stored = zip_get_num_entries(archive, ZIP_FL_UNCHANGED);
	if (stored > 0)
	{
		const auto raw = rawEntryNames(path.native());
		if (!raw || static_cast<zip_int64_t>(raw->size()) != stored)
		{
			logError(where + "its central directory cannot be read");
			return std::nullopt;
		}
		for (const std::string& name : *raw)
			if (name.find('\0') != std::string::npos)
			{
				logError(where + "the entry name " + quoted(name.substr(0, name.find('\0'))) + " contains a NUL byte");
				return std::nullopt;
			}
	}
	std::vector<Entry> entries;
	std::uint64_t total = 0;
	for (zip_int64_t i = 0; i < count; ++i)
	{
		zip_stat_t stat;
		zip_stat_init(&stat);
		if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
			!(stat.valid & ZIP_STAT_SIZE))
		{
			logError(where + "entry " + std::to_string(i) + " cannot be read: " + libraryError());
			return std::nullopt;
		}
		const std::string name = stat.name;
		if (!isSafeEntryName(name))
		{
			logError(where + "the entry name " + quoted(name) + " is not a plain relative path");
			return std::nullopt;
		}
		if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
		{
			logError(where + "the entry " + quoted(name) + " is encrypted");
			return std::nullopt;
		}
		if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0))
		{
			logError(where + "the entry " + quoted(name) + " uses an unsupported compression method");
			return std::nullopt;
		}
		const Entry entry{static_cast<zip_uint64_t>(i), name, stat.size, (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0};
		if (const std::string problem = recordedSizeProblem(entry, limits, total); !problem.empty())
		{
			logError(where + "the entry " + quoted(name) + ": " + problem);
			return std::nullopt;
		}
		total += stat.size;
		entries.push_back(entry);
	}
	return entries;
}

bool ZipArchive::Impl::extractEntry(const Entry& entry, const ReadLimits& limits, std::uint64_t& total, const fs::path& target) const
{
	const std::string where = "Cannot extract " + quoted(entry.name) + " from the zip archive " + quoted(path.string()) + ": ";
	// Written with the system's calls, so that a failed write keeps the system's reason (a full
	// disk, the file size limit). Made under the temporaries' lock: an interrupt that is removing
	// the folder extracted into finds no file made behind its back.
	int file = -1;
	TemporaryRegistry::createInside([&] {
		file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
		return file >= 0;
	});
	if (file < 0)
	{
		logError(where + "it cannot be created: " + std::strerror(errno));
		return false;
	}
	std::string failure = streamEntry(entry, limits, total, [file](const char* data, std::size_t size) -> std::string {
		while (size > 0)
		{
			const ssize_t written = ::write(file, data, size);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
				return std::strerror(written < 0 ? errno : ENOSPC);
			data += written;
			size -= static_cast<std::size_t>(written);
		}
		return {};
	});
	if (::close(file) != 0 && failure.empty())
		failure = std::string("its bytes cannot be written: ") + std::strerror(errno);
	if (!failure.empty())
	{
		logError(where + failure);
		return false;
	}
	return true;
}

bool ZipArchive::extractAll(const Filesystem::Directory& target) const
{
	return extractAll(target, {}, {});
}

bool ZipArchive::extractAll(const Filesystem::Directory& target, const std::function<Placement(const std::string& name, std::uint64_t size)>& place,
	const std::function<void(const std::string& name, ByteBuffer bytes)>& take) const
{
	if (!isOpen())
	{
		logError("Cannot extract the zip archive " + quoted(m_impl->path.string()) + ": the archive is not open");
		return false;
	}
	const fs::path root = target.path().native();
	ReadLimits limits = readLimits();
	// What the archive gives must fit where it goes: the nearest existing folder on the way tells.
	fs::path existing = root;
	std::error_code spaceError;
	while (!existing.empty() && !fs::exists(existing, spaceError))
		existing = existing.parent_path();
	if (const fs::space_info space = fs::space(existing.empty() ? fs::path(".") : existing, spaceError); !spaceError)
		limits.totalSize = std::min<std::uint64_t>(limits.totalSize, space.available);
	const auto entries = m_impl->checkedEntries(limits);
	if (!entries)
		return false;
	// Writing everything, the file system itself refuses a file on the way to another entry;
	// writing a choice, the names must be compared here.
	if (place)
	{
		std::unordered_set<std::string_view> folders;
		for (const Impl::Entry& entry : *entries)
			for (std::size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1))
				folders.insert(std::string_view(entry.name).substr(0, slash));
		for (const Impl::Entry& entry : *entries)
			if (entry.name.back() != '/' && folders.count(entry.name) != 0)
			{
				logError("Refusing to extract the zip archive " + quoted(m_impl->path.string()) + ": the entry " + quoted(entry.name) +
					" is a file and a folder on the way to other entries");
				return false;
			}
	}
	if (target.path().empty() || isSymlink(root) || !TemporaryRegistry::createInside([&] { return Filesystem::createDirectories(target.path()); }))
	{
		logError("Cannot extract the zip archive " + quoted(m_impl->path.string()) + " into " + quoted(target.path().string()));
		return false;
	}

	// What this call created, so that a failure can take it back, newest first.
	std::vector<fs::path> created;
	const auto rollBack = [&created]() {
		std::error_code ec;
		for (auto it = created.rbegin(); it != created.rend(); ++it)
			fs::remove(*it, ec);
		return false;
	};
	// Creates the folders of a relative path one by one below the root, never through a link.
	const auto makeFolders = [&](const fs::path& relative) {
		fs::path current = root;
		for (const fs::path& component : relative)
		{
			current /= component;
			std::error_code ec;
			const fs::file_status status = fs::symlink_status(current, ec);
			if (fs::is_directory(status))
				continue;
			if (fs::exists(status) || !TemporaryRegistry::createInside([&] { return fs::create_directory(current, ec) && !ec; }))
			{
				logError("Cannot extract the zip archive " + quoted(m_impl->path.string()) + ": cannot create the folder " + quoted(current.string()));
				return false;
			}
			created.push_back(current);
		}
		return true;
	};

	std::uint64_t total = 0;
	for (const Impl::Entry& entry : *entries)
	{
		const bool isFolder = entry.name.back() == '/';
		const Placement placement = isFolder || !place ? Placement::File : place(entry.name, entry.size);
		if (placement != Placement::File)
		{
			// An entry placed in memory grows with what it gives, doubling, but never past its
			// recorded size, which it cannot pass: it ends holding its bytes, not up to twice as
			// many, and nothing is taken for bytes it only claims.
			std::vector<char> bytes;
			if (placement == Placement::Memory)
				bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kChunkSize)));
			const std::string failure = m_impl->streamEntry(entry, limits, total, [&bytes, placement, &entry](const char* data, std::size_t size) {
				if (placement != Placement::Memory)
					return std::string();
				if (bytes.size() + size > bytes.capacity())
					bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(2 * bytes.capacity(), bytes.size() + size), entry.size)));
				bytes.insert(bytes.end(), data, data + size);
				return std::string();
			});
			if (!failure.empty())
			{
				logError("Cannot extract " + quoted(entry.name) + " from the zip archive " + quoted(m_impl->path.string()) + ": " + failure);
				return rollBack();
			}
			if (placement == Placement::Memory && take)
				take(entry.name, ByteBuffer(std::move(bytes)));
			continue;
		}
		if (isFolder && place)
			continue;
		const fs::path relative(isFolder ? entry.name.substr(0, entry.name.size() - 1) : entry.name);
		if (!makeFolders(isFolder ? relative : relative.parent_path()))
			return rollBack();
		if (isFolder)
			continue;
		const fs::path file = root / relative;
		std::error_code ec;
		const fs::file_status status = fs::symlink_status(file, ec);
		if (fs::exists(status) && !fs::is_regular_file(status))
		{
			logError("Cannot extract " + quoted(entry.name) + " from the zip archive " + quoted(m_impl->path.string()) + ": " + quoted(file.string()) +
				" exists and is not a regular file");
			return rollBack();
		}
		if (!fs::exists(status))
			created.push_back(file);
		if (!m_impl->extractEntry(entry, limits, total, file))
			return rollBack();
	}
	return true;
}

bool ZipArchive::Impl::failAddition(const std::string& message)
{
	additionFailed = true;
	logError(message);
	return false;
}

bool ZipArchive::Impl::addFile(const std::string& name, const fs::path& file, int algorithm, int level)
{
	const std::string where = "Cannot add " + quoted(file.string()) + " to the zip archive " + quoted(path.string()) + ": ";
	std::error_code ec;
	const std::uint64_t size = fs::file_size(file, ec);
	if (ec || !std::ifstream(file, std::ios::binary))
		return failAddition(where + "the file cannot be read");
	if (size > maxEntrySize)
		return failAddition(where + "the file is larger than the limit of an entry");
	zip_source_t* source = zip_source_file(archive, file.string().c_str(), 0, 0);
	if (!source)
		return failAddition(where + libraryError());
	const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
	if (index < 0)
	{
		zip_source_free(source);
		return failAddition(where + libraryError());
	}
	if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), algorithm == Deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
			static_cast<zip_uint32_t>(level)) != 0)
		return failAddition(where + libraryError());
	return true;
}

bool ZipArchive::Impl::addTree(const std::string& name, const fs::path& folder, int algorithm, int level)
{
	if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
		return failAddition("Cannot add " + quoted(folder.string()) + " to the zip archive " + quoted(path.string()) + ": " + libraryError());
	std::error_code ec;
	std::vector<fs::path> children;
	for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
		children.push_back(it->path());
	if (ec)
		return failAddition("Cannot add " + quoted(folder.string()) + " to the zip archive " + quoted(path.string()) + ": the folder cannot be read");
	std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
	for (const fs::path& child : children)
	{
		const std::string childName = name + child.filename().string();
		const fs::file_status status = fs::symlink_status(child, ec);
		if (!isSafeEntryName(childName))
			return failAddition("Cannot add " + quoted(child.string()) + " to the zip archive " + quoted(path.string()) + ": " + quoted(childName) +
				" is not a plain relative entry name");
		if (fs::is_regular_file(status))
		{
			if (!addFile(childName, child, algorithm, level))
				return false;
		}
		else if (fs::is_directory(status))
		{
			if (!addTree(childName + "/", child, algorithm, level))
				return false;
		}
		else
			return failAddition("Cannot add " + quoted(child.string()) + " to the zip archive " + quoted(path.string()) + ": not a regular file or folder");
	}
	return true;
}

bool ZipArchive::add(const Filesystem::Path& path, int algorithm, int level)
{
	if (!isOpen())
	{
		logError("Cannot add " + quoted(path.string()) + " to the zip archive " + quoted(m_impl->path.string()) + ": the archive is not open");
		return false;
	}
	const std::string where = "Cannot add " + quoted(path.string()) + " to the zip archive " + quoted(m_impl->path.string()) + ": ";
	if (algorithm != Store && algorithm != Deflate)
		return m_impl->failAddition(where + "unknown compression algorithm " + std::to_string(algorithm));
	if (level < 0 || level > 9)
		return m_impl->failAddition(where + "compression level " + std::to_string(level) + " outside 0 to 9");
	fs::path source = path.native().lexically_normal();
	if (!source.has_filename())
		source = source.parent_path();
	const std::string name = source.filename().string();
	if (!isSafeEntryName(name))
		return m_impl->failAddition(where + "the path has no plain file name");
	std::error_code ec;
	const fs::file_status status = fs::symlink_status(source, ec);
	if (fs::is_regular_file(status))
		return m_impl->addFile(name, source, algorithm, level);
	if (fs::is_directory(status))
		return m_impl->addTree(name + "/", source, algorithm, level);
	return m_impl->failAddition(where + (fs::exists(status) ? "not a regular file or folder" : "no such file or folder"));
}

bool ZipArchive::close()
{
	if (m_impl->closeResult)
		return *m_impl->closeResult;
	if (!isOpen())
	{
		m_impl->closeResult = false;
		return false;
	}
	const std::string where = "The zip archive " + quoted(m_impl->path.string()) + " was not written: ";
	bool result = true;
	if (m_impl->additionFailed)
	{
		zip_discard(m_impl->archive);
		logError(where + "an addition failed");
		result = false;
	}
	else if (std::string resolved, problem = m_impl->policy == CreateOrOverwrite ? ReplaceFile::checkTarget(m_impl->path.string(), resolved) : "";
			 !problem.empty())
	{
		// What was put in the archive's place since it was opened is not replaced either.
		zip_discard(m_impl->archive);
		logError(where + problem);
		result = false;
	}
	else if (m_impl->policy == CreateOrOverwrite && zip_get_num_entries(m_impl->archive, 0) == 0)
	{
		// libzip removes an archive without entries instead of writing one.
		zip_discard(m_impl->archive);
		ReplaceFile replace(m_impl->path.string());
		result = replace.open() && replace.write(kEmptyArchive.data(), kEmptyArchive.size()) && replace.commit();
		if (!result)
			logError(where + replace.error());
	}
	else if (zip_close(m_impl->archive) != 0)
	{
		// The facility's or the system's words when the file failed, libzip's when an entry did.
		const std::string reason = m_impl->replacement && !m_impl->replacement->reason().empty() ? m_impl->replacement->reason() : m_impl->libraryError();
		logError(where + reason);
		zip_discard(m_impl->archive);
		result = false;
	}
	m_impl->archive = nullptr;
	m_impl->closeResult = result;
	return result;
}

void ZipArchive::discard()
{
	if (!isOpen())
		return;
	zip_discard(m_impl->archive);
	m_impl->archive = nullptr;
	m_impl->closeResult = false;
}

}
