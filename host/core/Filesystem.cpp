/*
 * Wraps the standard filesystem library for paths, folder listings and temporary folders. Failures
 * come back as false, an empty value or a shorter list, partly with a log entry, because the calls
 * use the error-code overloads and not the throwing ones. A temporary folder that is to go with
 * its object is made, discarded or kept through TemporaryRegistry. Folders left behind by earlier
 * runs are found by name prefix, owner and age.
 */
#include "host/core/Filesystem.h"

#include "host/core/Log.h"
#include "host/core/Random.h"
#include "host/core/TemporaryRegistry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Talvenor::Filesystem {

namespace {
const char* kFilesystemCategory = "Core.Filesystem";
}

bool Path::exists() const
{
	std::error_code ec;
	return !m_path.empty() && fs::exists(native(), ec);
}

bool Path::isFile() const
{
	// Symbolic links are followed, so a link to a regular file counts as a file.
	std::error_code ec;
	return !m_path.empty() && fs::is_regular_file(native(), ec);
}

std::string Path::notAFileReason() const
{
	if (isFile())
		return {};
	return exists() ? "not a regular file" : "no such file";
}

bool Path::isDirectory() const
{
	std::error_code ec;
	return !m_path.empty() && fs::is_directory(native(), ec);
}

std::string Path::filename() const
{
	return native().filename().string();
}

// The text after the last dot, without the dot: "a.tar.gz" gives "gz". A leading dot marks no
// extension, so ".profile" gives an empty string.
std::string Path::extension() const
{
	std::string name = filename();
	auto dot = name.rfind('.');
	if (dot == std::string::npos || dot == 0 || name == "..")
		return "";
	return name.substr(dot + 1);
}

// Splits at the same dot as extension(): "a.tar.gz" gives "a.tar", and ".profile" stays whole.
std::string Path::fullBaseName() const
{
	std::string name = filename();
	auto dot = name.rfind('.');
	if (dot == std::string::npos || dot == 0 || name == "..")
		return name;
	return name.substr(0, dot);
}

Path Path::parentPath() const
{
	return Path(native().parent_path());
}

// A right side with leading slashes is still appended, where the standard operator would let it
// replace the left: "/a" and "/b" give "/a/b".
Path Path::operator/(const Path& other) const
{
	if (m_path.empty())
		return other;
	if (other.m_path.empty())
		return *this;
	std::string joined = m_path;
	if (joined.back() != '/')
		joined += '/';
	std::size_t skip = 0;
	while (skip < other.m_path.size() && other.m_path[skip] == '/')
		++skip;
	joined += other.m_path.substr(skip);
	return Path(joined);
}

Path Path::operator+(const std::string& text) const
{
	return Path(m_path + text);
}

bool createDirectories(const Path& path)
{
	std::error_code ec;
	fs::create_directories(path.native(), ec);
	// The error counts only if no directory is there afterwards, for instance when another process
	// made it meanwhile.
	if (ec && !path.isDirectory())
	{
		Log::error(kFilesystemCategory, "Cannot create directory " + path.string() + ": " + ec.message());
		return false;
	}
	return path.isDirectory();
}

// A path that does not exist counts as removed, since remove_all reports no error for it.
bool remove(const Path& path)
{
	std::error_code ec;
	fs::remove_all(path.native(), ec);
	return !ec;
}

std::string makePortableFilename(const std::string& name, char replacement)
{
	std::string out = name;
	// Without the cast, bytes of 128 and above, as in UTF-8 letters, would be negative where char
	// is signed and would be replaced as control characters.
	for (char& c : out)
		if (static_cast<unsigned char>(c) < 32 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
			c = replacement;
	return out;
}

std::vector<Path> Directory::scan(const std::function<bool(const Path&)>& filter, Sort sort) const
{
	std::vector<Path> out;
	std::error_code ec;
	fs::directory_iterator it(m_path.native(), ec), end;
	// An error ends the listing, and the entries found so far are returned. A folder that cannot
	// be opened gives an empty list.
	for (; !ec && it != end; it.increment(ec))
	{
		Path p(it->path());
		if (!filter || filter(p))
			out.push_back(std::move(p));
	}
	if (sort == Sort::ByName)
		std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.filename() < b.filename(); });
	return out;
}

std::vector<Path> Directory::scanRecursive(const std::function<bool(const Path&)>& filter) const
{
	std::vector<Path> out;
	std::error_code ec;
	fs::recursive_directory_iterator it(m_path.native(), ec), end;
	for (; !ec && it != end; it.increment(ec))
	{
		// Folders are skipped as results but still entered. The next increment resets ec, so one
		// entry that cannot be examined does not end the scan.
		if (!it->is_regular_file(ec))
			continue;
		Path p(it->path());
		if (!filter || filter(p))
			out.push_back(std::move(p));
	}
	std::sort(out.begin(), out.end());
	return out;
}

namespace {

fs::path temporaryBase(const std::string& parent)
{
	if (!parent.empty())
		return parent;
	std::error_code ec;
	fs::path base = fs::temp_directory_path(ec);
	return ec ? fs::path("/tmp") : base;
}

}

TemporaryDirectory::TemporaryDirectory(const std::string& parent, bool removeOnExit, const std::string& prefix)
	: m_remove(removeOnExit)
{
	static std::atomic<std::uint64_t> counter{0};
	std::error_code ec;
	const fs::path base = temporaryBase(parent);
	// Clock, process id and counter are mixed so that processes, and objects made at the same
	// clock tick, start from different seeds.
	Random::Generator gen(std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (std::uint64_t(::getpid()) << 32) ^ counter++);
	for (int attempt = 0; attempt < 100; ++attempt)
	{
		fs::path candidate = base / (prefix + std::to_string(gen.next() % 1000000000000ULL));
		// A folder that goes with this object is recorded, so that an interrupted run removes it too.
		const auto make = [&] { return fs::create_directories(candidate, ec) && !ec; };
		if (m_remove ? TemporaryRegistry::create(candidate, make) : make())
		{
			m_path = Path(candidate);
			return;
		}
	}
	Log::error(kFilesystemCategory, "Cannot create a temporary directory in " + base.string());
}

TemporaryDirectory::~TemporaryDirectory()
{
	if (m_remove && valid())
		TemporaryRegistry::discard(m_path.native());
}

// The registry is told while m_remove is still set; clearing the flag then stops the destructor
// from discarding the folder. A second call does nothing.
void TemporaryDirectory::keep()
{
	if (m_remove && valid())
		TemporaryRegistry::publish(m_path.native(), [] { return true; });
	m_remove = false;
}

int removeStaleTemporaryDirectories(const std::string& prefix, std::chrono::seconds age, const std::string& parent)
{
	// Every name starts with an empty prefix, so all the user's old folders in the base would
	// match.
	if (prefix.empty())
		return 0;
	const fs::path base = temporaryBase(parent);
	const auto now = fs::file_time_type::clock::now();
	int removed = 0;
	std::error_code ec;
	for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
	{
		const fs::path folder = it->path();
		std::error_code entryError;
		// Uses the status of the entry itself, so a symbolic link to a folder is passed over.
		if (folder.filename().string().rfind(prefix, 0) != 0 || !fs::is_directory(fs::symlink_status(folder, entryError)))
			continue;
		// Folders of other users are left alone, as the temporary folder is commonly shared.
		struct stat info{};
		if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid())
			continue;
		const fs::file_time_type changed = fs::last_write_time(folder, entryError);
		// With an age of 3600 seconds, a folder changed exactly 3600 seconds ago stays and one
		// changed 3601 seconds ago goes. An unreadable time also keeps the folder.
		if (entryError || now - changed <= age)
			continue;
		if (remove(Path(folder)))
			++removed;
		else
			Log::warning(kFilesystemCategory, "Cannot remove the stale temporary folder " + folder.string());
	}
	return removed;
}

}
