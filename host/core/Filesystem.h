// Paths, folders and temporary folders on std::filesystem. Nothing here throws: failures are
// logged (category "Core.Filesystem") and reported as false or empty results.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Talvenor::Filesystem {

class Path
{
public:
	Path() = default;
	Path(std::string path) : m_path(std::move(path)) {}
	Path(const char* path) : m_path(path ? path : "") {}
	Path(const std::filesystem::path& path) : m_path(path.string()) {}

	const std::string& string() const { return m_path; }
	std::filesystem::path native() const { return std::filesystem::path(m_path); }
	bool empty() const { return m_path.empty(); }

	bool exists() const;
	bool isFile() const;
	bool isDirectory() const;
	// Why the path cannot be read as a file, for messages: "no such file", or "not a regular
	// file" for a folder, a FIFO or a device; empty for a regular file.
	std::string notAFileReason() const;

	std::string filename() const;      // "a/b.tar.gz" -> "b.tar.gz"
	std::string extension() const;     // without the dot, case kept: "gz"; "" when none
	std::string fullBaseName() const;  // without the final extension: "b.tar"
	Path parentPath() const;

	Path operator/(const Path& other) const;      // joined with one separator
	Path operator+(const std::string& text) const;  // appended without separator

	bool operator==(const Path& other) const { return m_path == other.m_path; }
	bool operator<(const Path& other) const { return m_path < other.m_path; }

private:
	std::string m_path;
};

bool createDirectories(const Path& path);
bool remove(const Path& path);  // file or folder tree

// Replaces characters that are not portable in file names ("/\\:*?\"<>|", control characters) by `replacement`.
std::string makePortableFilename(const std::string& name, char replacement = '_');

class Directory
{
public:
	enum class Sort
	{
		None = 0,
		ByName = 1
	};

	Directory() = default;
	explicit Directory(Path path) : m_path(std::move(path)) {}

	const Path& path() const { return m_path; }
	bool exists() const { return m_path.isDirectory(); }

	// The entries directly inside the folder (not recursive) that the filter accepts, as full
	// paths; sorted by file name with Sort::ByName. An unreadable folder gives an empty list.
	std::vector<Path> scan(const std::function<bool(const Path&)>& filter = {}, Sort sort = Sort::ByName) const;
	// Every file below the folder, at any depth, sorted by path.
	std::vector<Path> scanRecursive(const std::function<bool(const Path&)>& filter = {}) const;

private:
	Path m_path;
};

// A fresh folder under the system's temporary folder (or `parent`), named by the prefix and a
// random number, removed with its contents when the object goes unless keep() was called. Until
// then it is recorded in the TemporaryRegistry, which removes it when the run is interrupted.
class TemporaryDirectory
{
public:
	explicit TemporaryDirectory(const std::string& parent = "", bool removeOnExit = true, const std::string& prefix = "talvenor-");
	~TemporaryDirectory();
	TemporaryDirectory(const TemporaryDirectory&) = delete;
	TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

	const Path& path() const { return m_path; }
	bool valid() const { return !m_path.empty(); }
	void keep();

private:
	Path m_path;
	bool m_remove;
};

// Removes the folders directly inside the system's temporary folder (or `parent`) whose names
// begin with the prefix, that belong to this user and were last changed longer than `age` ago:
// what runs that died left behind. Links and files are left alone, and so is everything for an
// empty prefix. Gives the number of folders removed.
int removeStaleTemporaryDirectories(const std::string& prefix, std::chrono::seconds age, const std::string& parent = "");

}
