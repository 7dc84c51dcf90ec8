#include "persistence/NestedTalvenorFile.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/io/MemoryStreams.h"
#include "host/io/TalvenorFile.h"

#include <algorithm>
#include <istream>
#include <memory>
#include <new>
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
	if (start == std::istream::pos_type(-1))
		return std::nullopt;
	auto restore = [&]() -> std::optional<Contents> {
		stream.clear();
		stream.seekg(start);
		return std::nullopt;
	};

	// The bytes of an outer data file are read in place; any other stream is read into memory.
	const char* bytes = nullptr;
	std::size_t length = 0;
	std::unique_ptr<char[]> copy;
	if (const auto* memory = dynamic_cast<const MemoryInputBuffer*>(stream.rdbuf()))
	{
		bytes = memory->current();
		length = memory->remaining();
	}
	else
	{
		if (!stream.seekg(0, std::ios_base::end))
			return restore();
		const std::istream::pos_type end = stream.tellg();
		if (end == std::istream::pos_type(-1) || end < start || !stream.seekg(start))
			return restore();
		length = static_cast<std::size_t>(end - start);
		copy.reset(new (std::nothrow) char[std::max<std::size_t>(length, 1)]);
		if (!copy || !stream.read(copy.get(), static_cast<std::streamsize>(length)))
			return restore();
		bytes = copy.get();
	}

	TalvenorFile file(bytes, length);
	std::optional<OwningDataList> loaded = file.load(-1);
	if (!loaded)
		return restore();
	stream.clear();
	stream.seekg(start + static_cast<std::streamoff>(file.getReadPosition()));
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
		Log::error(category, "Cannot read the stored 2-D flag \"" + block.param<std::string>("is2D").value_or("") + "\"; the data is loaded as 3-D");
		return std::nullopt;
	}
	return is2D;
}

}
