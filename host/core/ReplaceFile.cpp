#include "host/core/ReplaceFile.h"

#include "host/core/TemporaryRegistry.h"

#include <atomic>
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

// Why a file of this kind may not be replaced; empty for a regular file.
std::string kindProblem(mode_t mode)
{
	if (S_ISREG(mode))
		return {};
	return S_ISDIR(mode) ? "it is a folder" : "it is not a regular file";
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
			return kindProblem(status.st_mode);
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
		const std::string candidate = m_resolved + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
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
			problem = S_ISLNK(status.st_mode) ? "it is not a regular file" : kindProblem(status.st_mode);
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
