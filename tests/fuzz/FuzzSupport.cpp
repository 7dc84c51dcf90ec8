/*
 * Passes fuzz input to file readers through real files and sets the log level of standard error.
 */
#include "FuzzTargets.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"

#include <cstdlib>
#include <fstream>

using namespace Talvenor;

namespace FuzzTargets {

std::string inputFile(const std::uint8_t* data, std::size_t size, const std::string& name)
{
	// One folder per process: libFuzzer's workers and forks run side by side.
	static const Filesystem::TemporaryDirectory folder;
	if (!folder.valid())
		std::abort();
	const std::string path = (folder.path() / name).string();
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
	out.close();
	// Checked after close, which flushes, so a full disk aborts instead of passing on a short
	// input.
	if (!out)
		std::abort();
	return path;
}

void quietLog()
{
	Log::setStderrLevel(5);
}

}
