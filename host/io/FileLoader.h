// Loads the data objects of a file through the reading file algorithm registered for the file's
// extension (compared without regard to case). The host data file ("tvf") is read by
// TalvenorFileIoAlgorithm; other readers are registered by extension. Loading never throws:
// nothing comes back when no reader is registered (logged, level 4, "Core.FileLoader") or when
// the reader fails (the reader logs why).
#pragma once

#include "host/core/Filesystem.h"
#include "host/core/OwningDataList.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Talvenor {

class IoAlgorithm;
class Properties;

namespace IO {

class FileLoader
{
public:
	using ReaderCreator = std::function<std::unique_ptr<IoAlgorithm>()>;

	// The objects the reader produced; nothing when loading failed. `options` configure the reader
	// before it runs.
	static std::optional<OwningDataList> load(const Filesystem::Path& path, const Properties* options = nullptr);

	// Registers (or replaces) the reader of an extension, given without the dot. An empty
	// extension or creator is refused (false).
	static bool registerReader(const std::string& extension, ReaderCreator creator);
	// Removes the reader of an extension; the built-in "tvf" reader comes back when it is removed.
	static bool unregisterReader(const std::string& extension);
};

}

}
