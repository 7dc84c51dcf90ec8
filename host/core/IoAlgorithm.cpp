/*
 * Runs the reading or writing of derived algorithms and keeps the host-wide IO settings.
 * readOrWrite() picks the callback by mode and turns exhausted memory into a failed status through
 * fail(). The settings are one block shared by the whole process, handed in and out as copies
 * under its mutex.
 */
#include "host/core/IoAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/String.h"

#include <mutex>
#include <new>
#include <optional>

namespace Talvenor {

namespace {

struct GlobalSettings
{
	std::mutex mutex;
	Properties block{"IoAlgorithm"};
};

GlobalSettings& settings()
{
	static GlobalSettings instance;
	return instance;
}

}

IoAlgorithm::IoAlgorithm(IoMode mode, int supportedLocations)
	: m_location("location", "", this)
	, m_mode(mode)
	, m_supportedLocations(supportedLocations)
{
}

IoAlgorithm::~IoAlgorithm() = default;

std::vector<std::string> IoAlgorithm::supportedFileExtensions() const
{
	return {};
}

std::string IoAlgorithm::suggestedSaveFileName() const
{
	return {};
}

bool IoAlgorithm::canLoad(const Filesystem::Path& path) const
{
	if (ioMode() != Read)
		return false;
	// Both sides are lowered, so "PLY" matches a supported "ply".
	const std::string extension = String::toLowerCopy(path.extension());
	if (extension.empty())
		return false;
	for (const std::string& supported : supportedFileExtensions())
		if (String::toLowerCopy(supported) == extension)
			return true;
	return false;
}

void IoAlgorithm::fail(const std::string& message)
{
	setStatus(Error);
	Log::error("Core.IoAlgorithm", message);
}

void IoAlgorithm::readOrWrite(const std::function<void(const Filesystem::Path&)>& read,
	const std::function<void(const Filesystem::Path&)>& write, const std::function<void()>& discardOutput)
{
	// Set before the callback runs, so that a fail() made inside it stands.
	setStatus(Success);
	const Filesystem::Path path(location());
	try
	{
		if (ioMode() == Read)
			read(path);
		else
			write(path);
	}
	catch (const std::bad_alloc&)
	{
		// Dropped first, which can free memory for building the message below. Other exceptions
		// pass on to the caller.
		if (ioMode() == Read)
			discardOutput();
		fail(std::string("Out of memory while ") + (ioMode() == Read ? "reading '" : "writing '") + path.string() + "'");
	}
}

void IoAlgorithm::configureFromGlobalSettings()
{
	const std::string& id = factoryInfo().id;
	if (id.empty())
		return;
	// Copied under the lock and applied after it: configure() is then free to call
	// globalSettings(), which would otherwise lock the same mutex twice.
	std::optional<Properties> block;
	{
		GlobalSettings& s = settings();
		std::lock_guard lock(s.mutex);
		if (const Properties* sub = s.block.subProperties(id))
			block = *sub;
	}
	if (block)
		configure(&*block);
}

Properties IoAlgorithm::globalSettings()
{
	GlobalSettings& s = settings();
	std::lock_guard lock(s.mutex);
	return s.block;
}

void IoAlgorithm::setGlobalSettings(const Properties& block)
{
	GlobalSettings& s = settings();
	std::lock_guard lock(s.mutex);
	s.block = block;
}

}
