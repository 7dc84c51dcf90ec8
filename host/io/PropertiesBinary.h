// Binary form of Properties blocks inside data files. It keeps everything a block holds, so a
// block reads back equal (Properties::operator==) to the one written: name, block attributes,
// parameters in order with value kind and exact text, recorded default, type code and editor
// attributes, and the sub-blocks in walking order. Layout in host/io/README.md.
#pragma once

#include <memory>

namespace Talvenor {

class Properties;
class StreamReader;
class StreamWriter;

namespace PropertiesBinary {

// Deepest nesting of sub-blocks written or read; deeper blocks are refused.
constexpr int maxDepth = 256;

// False when the block nests deeper than maxDepth or a text is too long (nothing useful is
// written then).
bool write(StreamWriter& writer, const Properties& block);

// The block read; null when the data is not a valid block (the reason is in reader.error()).
std::unique_ptr<Properties> read(StreamReader& reader);

}

}
