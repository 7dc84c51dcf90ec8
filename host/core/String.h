// Text helpers of the host.
#pragma once

#include <string>
#include <vector>

namespace Talvenor::String {

// Splits at every occurrence of any character of `separators`. With skipEmpty (option value 1 of
// the host) empty pieces are dropped; otherwise they are kept. An empty text gives no piece.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool skipEmpty = true);

// Copy of `text` with every non-overlapping occurrence of `from` replaced by `to`, left to right.
std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to);

std::string toLowerCopy(const std::string& text);
std::string toUpperCopy(const std::string& text);

// Case-insensitive (ASCII) containment.
bool iContains(const std::string& text, const std::string& part);

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
std::string trimCopy(const std::string& text);

// A measured figure for a message (degrees, millimetres): `decimals` digits after the point and
// no exponent, so that what is below the precision shown reads as 0 ("0.0", never "-0.0" nor
// "7.79e-11"). Sizes of 1e15 and more keep three digits with their exponent; a value that is not
// finite is written "not finite".
std::string figure(double value, int decimals);

}
