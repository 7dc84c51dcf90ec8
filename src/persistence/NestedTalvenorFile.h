// A complete host data file stored inside the bytes of one object of an outer data file, as the
// collection and set plug-ins store their objects.
#pragma once

#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace Talvenor {

class DataList;

namespace NestedTalvenorFile {

struct Contents
{
	OwningDataList data;
	// The block the file held, owned here; null when it held none.
	std::unique_ptr<Properties> block;
};

// Builds the file from the block and the objects (in list order) in memory and writes it to the
// stream in one write. False when the file cannot be built (nothing is written) or the stream
// fails; then "Failed to save TalvenorFile data." is logged at level 4 in `category`.
bool save(Properties& block, const DataList& data, std::ostream& stream, const char* category);

// Reads the file that starts at the stream's read position; the rest of the stream is read into
// memory first. On success the stream stands right after the file's bytes; on failure it is put
// back where it stood, and the result is empty.
std::optional<Contents> load(std::istream& stream);

// As load(), for a file that must hold a block: a failed read logs "Failed to load TalvenorFile
// data." and a missing block `missingBlockMessage`, both at level 4 in `category`.
std::optional<Contents> loadWithBlock(std::istream& stream, const char* category, const std::string& missingBlockMessage);

// The 2-D flag that the collection and set files store as "is2D" in their block. Empty when it is
// absent (files written before it was stored hold 3-D data) and when it is no bool; the latter is
// logged at level 4 in `category`.
std::optional<bool> storedIs2D(const Properties& block, const char* category);

}

}
