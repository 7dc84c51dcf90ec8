/*
 * Stores a block and a list of data objects as a whole host data file within another stream, and
 * reads one back. load() fails silently, and loadWithBlock() builds on it by adding the log
 * messages and the demand for a block. storedIs2D() then reads one entry of such a block.
 */
#include "persistence/NestedTalvenorFile.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/io/TalvenorFile.h"

#include <istream>
#include <memory>
#include <ostream>

namespace Talvenor::NestedTalvenorFile {

bool save(Properties& block, const DataList& data, std::ostream& stream, const char* category)
{
	TalvenorFile file(nullptr, 0);
	file.setBlock(&block);
	file.setCompressionOptions(65, 0, 0, 0);
	if (!file.save(data, stream))
	{
		Log::error(category, "Failed to save TalvenorFile data.");
		return false;
	}
	return true;
}

std::optional<Contents> load(std::istream& stream)
{
	const std::istream::pos_type start = stream.tellg();
	// Without a known start position a failed read could not be undone, so nothing is read at all.
	if (start == std::istream::pos_type(-1))
		return std::nullopt;
	// Inside an outer data file the nested one is read straight from it; any other stream is read
	// into memory by the file object.
	TalvenorFile file(stream);
	std::optional<OwningDataList> loaded = file.load(-1);
	if (!loaded)
	{
		// seekg() does nothing while the fail bit is set, so the state the failed read left is
		// cleared before going back.
		stream.clear();
		stream.seekg(start);
		return std::nullopt;
	}
	return Contents{std::move(*loaded), file.takeBlock()};
}

std::optional<Contents> loadWithBlock(std::istream& stream, const char* category, const std::string& missingBlockMessage)
{
	std::optional<Contents> nested = load(stream);
	if (!nested)
	{
		Log::error(category, "Failed to load TalvenorFile data.");
		return std::nullopt;
	}
	if (!nested->block)
	{
		Log::error(category, missingBlockMessage);
		return std::nullopt;
	}
	return nested;
}

std::optional<bool> storedIs2D(const Properties& block, const char* category)
{
	if (!block.hasParam("is2D"))
		return std::nullopt;
	bool is2D = false;
	if (!block.param("is2D", is2D))
	{
		const std::string stored = "\"" + block.param<std::string>("is2D").value_or("") + "\"";
		Log::repeated(Log::Error, category, "Cannot read the stored 2-D flag", "Cannot read the stored 2-D flag " + stored + "; the data is loaded as 3-D", stored);
		// The caller gets the same empty result as for an absent flag; only the log tells the two
		// apart.
		return std::nullopt;
	}
	return is2D;
}

}
