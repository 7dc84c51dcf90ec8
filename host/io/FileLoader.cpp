/*
 * Maps lower-case file extensions to functions that create a reader, and runs the reader found for
 * a path. The map is shared by the whole process behind one mutex; load() gets a copy of the
 * creator under the lock, then creates and runs the reader without holding it. Registration,
 * removal and lookup all pass the extension through lowered(), so the keys match.
 */
#include "host/io/FileLoader.h"

#include "host/core/IoAlgorithm.h"
#include "host/core/Log.h"
#include <cctype>
#include "host/io/TalvenorFileIoAlgorithm.h"

#include <map>
#include <mutex>

namespace Talvenor::IO {

namespace {

struct Readers
{
	std::mutex mutex;
	std::map<std::string, FileLoader::ReaderCreator> byExtension;
};

Readers& readers()
{
	static Readers instance;
	return instance;
}

std::string lowered(const std::string& text)
{
	std::string out = text;
	// std::tolower() is undefined for negative values, which a plain char can hold, hence the cast
	// to unsigned char.
	for (char& c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

FileLoader::ReaderCreator readerFor(const std::string& extension)
{
	Readers& r = readers();
	std::lock_guard lock(r.mutex);
	auto it = r.byExtension.find(extension);
	if (it != r.byExtension.end())
		return it->second;
	// Tried after the map, so a reader registered for this extension takes precedence.
	if (extension == "tvf")
		return [] { return std::make_unique<TalvenorFileIoAlgorithm>(); };
	return {};
}

}

std::optional<OwningDataList> FileLoader::load(const Filesystem::Path& path, const Properties* options)
{
	const std::string extension = lowered(path.extension());
	ReaderCreator create = readerFor(extension);
	std::unique_ptr<IoAlgorithm> reader = create ? create() : nullptr;
	// A creator that returns null, or an algorithm that does not read, is treated like an unknown
	// extension.
	if (!reader || reader->ioMode() != IoAlgorithm::Read)
	{
		Log::error("Core.FileLoader", "No file reader for '" + path.string() + "'");
		return std::nullopt;
	}
	if (options)
		reader->configure(options);
	reader->setLocation(path.string());
	reader->compute();
	if (reader->status() != Algorithm::Success)
		return std::nullopt;
	return reader->takeOutput();
}

bool FileLoader::registerReader(const std::string& extension, ReaderCreator creator)
{
	if (extension.empty() || !creator)
		return false;
	Readers& r = readers();
	std::lock_guard lock(r.mutex);
	r.byExtension[lowered(extension)] = std::move(creator);
	return true;
}

bool FileLoader::unregisterReader(const std::string& extension)
{
	Readers& r = readers();
	std::lock_guard lock(r.mutex);
	return r.byExtension.erase(lowered(extension)) > 0;
}

}
