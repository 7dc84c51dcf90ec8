/*
 * Parses the integer at the start of a text by isolating its sign and digits first, so that
 * std::from_chars sees nothing else and reports overflow.
 */
#include "toolbox/LabelText.h"

#include <cctype>
#include <charconv>

namespace Talvenor::AnatomicalStructureProcessing {

std::optional<int> leadingInt(const std::string& text)
{
	std::size_t at = 0;
	while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
		++at;
	bool negative = false;
	if (at < text.size() && (text[at] == '+' || text[at] == '-'))
		negative = text[at++] == '-';
	std::size_t end = at;
	while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
		++end;
	if (end == at)
		return std::nullopt;
	// A leading plus is dropped because std::from_chars accepts only a minus: "+7 mm" is converted
	// from "7".
	const std::string digits = (negative ? "-" : "") + text.substr(at, end - at);
	int value = 0;
	const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
	if (error != std::errc() || ptr != digits.data() + digits.size())
		return std::nullopt;
	return value;
}

}
