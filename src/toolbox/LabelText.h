// Reading label values written in text, without exceptions.
#pragma once

#include <optional>
#include <string>

namespace Talvenor::AnatomicalStructureProcessing {

// The integer written at the start of `text` the way a C string-to-integer conversion reads it:
// leading blanks, an optional sign, then digits up to the first non-digit. Empty when there are
// no digits or the value does not fit an int.
std::optional<int> leadingInt(const std::string& text);

}
