#include "host/core/ReplaceFile.h"

#include "host/core/TemporaryRegistry.h"

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Talvenor {

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// The longest name of a file in a folder, the temporary's included.
constexpr std::size_t kNameMax = NAME_MAX;

// Why a file of this kind may not be replaced; empty for a regular file.
std::string kindProblem(mode_t mode)
{
	if (S_ISREG(mode))
		return {};
	return S_ISDIR(mode) ? "it is a folder" : "it is not a regular file";
}

// Why the regular file at `path`, of that mode, may not be replaced by the user who runs; empty
// when it may. Renaming over a file needs only its folder's permission, so the file's own is
// checked here: a file the user may not write (by the effective ids) is write-protected, and so
// is a file whose permission bits allow nobody to write it, which root could write all the same.
std::string writeProblem(const std::string& path, mode_t mode)
{
	if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
		return "it is write-protected";
	if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
	{
		if (errno == EACCES || errno == EPERM)
			return "it is write-protected";
		if (errno == EROFS)
			return std::strerror(errno);
	}
	return {};
}

// The whole problem of a regular file, or of another kind of file.
std::string targetProblem(const std::string& path, mode_t mode)
{
	std::string problem = kindProblem(mode);
	return problem.empty() ? writeProblem(path, mode) : problem;
}

// The temporary for `file`: "<file>.part-<pid>-<number>", the file's name shortened (never inside a
// character of several bytes) so that the temporary's name stays within the limit of a name.
std::string temporaryName(const std::string& file, unsigned number)
{
	const std::string suffix = ".part-" + std::to_string(::getpid()) + "-" + std::to_string(number);
	const std::size_t slash = file.rfind('/');
	const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
	std::size_t keep = file.size() - nameStart;
	if (keep + suffix.size() > kNameMax)
	{
		keep = kNameMax - suffix.size();
		// Continuation bytes of UTF-8 are 10xxxxxx: the cut goes before the character they belong to.
		while (keep > 0 && (static_cast<unsigned char>(file[nameStart + keep]) & 0xC0) == 0x80)
			--keep;
	}
	return file.substr(0, nameStart + keep) + suffix;
}

}

ReplaceFile::ReplaceFile(std::string target)
	: m_target(std::move(target))
{
}

ReplaceFile::~ReplaceFile()
{
	discard();
}

std::string ReplaceFile::checkTarget(const std::string& target, std::string& resolved)
{
	resolved = target;
	if (target.empty())
		return "no file name is given";
	for (int links = 0;; ++links)
	{
		struct stat status{};
		if (::lstat(resolved.c_str(), &status) != 0)
			// Nothing there yet: the file is made. A folder that is missing on the way is
			// reported when the temporary cannot be made.
			return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
		if (!S_ISLNK(status.st_mode))
			return targetProblem(resolved, status.st_mode);
		if (links == kMaxLinks)
			return std::strerror(ELOOP);
		std::error_code ec;
		const fs::path link = fs::read_symlink(resolved, ec);
		if (ec)
			return ec.message();
		resolved = (link.is_absolute() ? link : fs::path(resolved).parent_path() / link).string();
	}
}

bool ReplaceFile::open()
{
	discard();
	m_error.clear();
	if (std::string problem = checkTarget(m_target, m_resolved); !problem.empty())
	{
		m_error = std::move(problem);
		return false;
	}
	struct stat existing{};
	const bool exists = ::stat(m_resolved.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

	static std::atomic<unsigned> counter{0};
	int error = EEXIST;
	for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt)
	{
		// A name left behind by an earlier process with the same id is passed over.
		const std::string candidate = temporaryName(m_resolved, counter++);
		m_recorded = TemporaryRegistry::create(candidate, [&] {
			m_descriptor = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
			error = m_descriptor < 0 ? errno : 0;
			return m_descriptor >= 0;
		});
		if (m_recorded)
			m_temporary = candidate;
	}
	if (!m_recorded)
	{
		m_error = std::strerror(error);
		return false;
	}
	// The new file takes the place of the old one with the old one's permissions.
	if (exists)
		::fchmod(m_descriptor, existing.st_mode & 0777);
	return true;
}

std::FILE* ReplaceFile::stream()
{
	if (!m_stream && m_descriptor >= 0)
	{
		m_stream = ::fdopen(m_descriptor, "w+b");
		if (!m_stream)
			m_error = std::strerror(errno);
	}
	return m_stream;
}

bool ReplaceFile::write(const void* data, std::size_t size)
{
	std::FILE* out = stream();
	if (!out)
		return fail(m_error.empty() ? "the file was not opened" : m_error);
	errno = 0;
	if (std::fwrite(data, 1, size, out) == size)
		return true;
	return fail(errno != 0 ? std::strerror(errno) : "the file cannot be written");
}

bool ReplaceFile::closeTemporary()
{
	bool ok = true;
	int error = 0;
	if (m_stream)
	{
		ok = std::ferror(m_stream) == 0;
		if (std::fflush(m_stream) != 0 && ok)
		{
			ok = false;
			error = errno;
		}
		if (std::fclose(m_stream) != 0 && ok)
		{
			ok = false;
			error = errno;
		}
	}
	else if (m_descriptor >= 0 && ::close(m_descriptor) != 0)
	{
		ok = false;
		error = errno;
	}
	m_stream = nullptr;
	m_descriptor = -1;
	if (!ok)
		m_error = error != 0 ? std::strerror(error) : "the file cannot be written";
	return ok;
}

bool ReplaceFile::commit()
{
	if (!m_recorded)
	{
		if (m_error.empty())
			m_error = "the file was not opened";
		return false;
	}
	if (!closeTemporary())
	{
		const std::string reason = m_error;
		return fail(reason);
	}
	// The target is looked at once more just before it is replaced: what was put in its place
	// while the file was written is not replaced either.
	std::string problem;
	const bool renamed = TemporaryRegistry::publish(m_temporary, [&] {
		struct stat status{};
		if (::lstat(m_resolved.c_str(), &status) == 0)
			problem = S_ISLNK(status.st_mode) ? "it is not a regular file" : targetProblem(m_resolved, status.st_mode);
		if (problem.empty() && ::rename(m_temporary.c_str(), m_resolved.c_str()) != 0)
			problem = std::strerror(errno);
		return problem.empty();
	});
	if (!renamed)
		return fail(problem);
	m_recorded = false;
	return true;
}

bool ReplaceFile::fail(const std::string& reason)
{
	discard();
	m_error = reason;
	return false;
}

void ReplaceFile::discard()
{
	if (m_stream)
		std::fclose(m_stream);
	else if (m_descriptor >= 0)
		::close(m_descriptor);
	m_stream = nullptr;
	m_descriptor = -1;
	if (m_recorded)
		TemporaryRegistry::discard(m_temporary);
	m_recorded = false;
}

}
