// Whole files as bytes, and what a folder holds, for tests that write files and look at what is
// there afterwards.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace TestSupport {

// The bytes of the file; empty when it cannot be read.
inline std::string fileBytes(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

// What a file or folder is: its identity (device and inode), size and time of change. A file
// written again, replaced by another or touched differs from what it was.
struct FileIdentity
{
	dev_t device = 0;
	ino_t inode = 0;
	off_t size = 0;
	timespec changed{};

	bool operator==(const FileIdentity& other) const
	{
		return device == other.device && inode == other.inode && size == other.size && changed.tv_sec == other.changed.tv_sec &&
			   changed.tv_nsec == other.changed.tv_nsec;
	}
};

// Everything below a folder, by path relative to it, links not followed: two states of a folder
// differ when anything in it was made, removed, replaced or written.
inline std::map<std::string, FileIdentity> folderState(const std::filesystem::path& folder)
{
	std::map<std::string, FileIdentity> state;
	for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
	{
		struct stat status{};
		if (::lstat(entry.path().c_str(), &status) != 0)
			continue;
		state[std::filesystem::relative(entry.path(), folder).string()] = {status.st_dev, status.st_ino, status.st_size, status.st_mtim};
	}
	return state;
}

// The paths whose state differs between two states of a folder (made, removed or changed), sorted.
inline std::vector<std::string> changedPaths(const std::map<std::string, FileIdentity>& before, const std::map<std::string, FileIdentity>& after)
{
	std::vector<std::string> changed;
	for (const auto& [path, identity] : before)
		if (const auto found = after.find(path); found == after.end() || !(found->second == identity))
			changed.push_back(path);
	for (const auto& [path, identity] : after)
		if (!before.count(path))
			changed.push_back(path);
	std::sort(changed.begin(), changed.end());
	return changed;
}

// The names in the folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
	std::vector<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(folder))
		names.push_back(entry.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

}
