// Text readers shared by selector matching and the cascade.
//
// Blanks are the six characters space, tab, line feed, vertical tab, form feed and carriage
// return. Numbers are read as the C library's strtod reads them, but always in the "C" locale, so
// that a process-wide locale with a decimal comma does not change what a style text means.
#pragma once

#include <optional>
#include <string_view>

namespace Talvenor::AnatomyPlugin::StyleText {

bool isBlank(char c);

// The text without blanks at either end.
std::string_view trimmed(std::string_view text);

// The number at the start of the text, leading blanks skipped and anything after the number
// ignored; nothing when there is no number or strtod reports the value out of range.
std::optional<double> leadingNumber(std::string_view text);

}
