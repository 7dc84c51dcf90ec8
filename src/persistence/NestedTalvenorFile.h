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

// Writes the file of the block and the objects (in list order) to the stream: straight into the
// outer data file when the stream is one a data file hands its plug-ins, otherwise built in memory
// and written in one write. False when the file cannot be made (nothing is written) or the stream
// fails; then "Failed to save TalvenorFile data." is logged at level 4 in `category`.
bool save(Properties& block, const DataList& data, std::ostream& stream, const char* category);

// Reads the file that starts at the stream's read position: in place when the stream reads an
// outer data file's bytes, otherwise after reading the rest of the stream into memory. On success the stream stands right after the file's bytes; on failure it is put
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
