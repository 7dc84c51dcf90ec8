/*
 * Each function here builds its result from its arguments alone and shares no state with the
 * others. Case folding and space tests go byte by byte through the C locale's functions, so a
 * multi-byte character is never treated as a whole. Searches that ignore case compare lowered
 * copies.
 */
#include "host/core/String.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace Talvenor::String {

std::vector<std::string> split(const std::string& text, const std::string& separators, bool skipEmpty)
{
	std::vector<std::string> pieces;
	if (text.empty())
		return pieces;
	std::size_t start = 0;
	while (true)
	{
		std::size_t end = text.find_first_of(separators, start);
		std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		if (!piece.empty() || !skipEmpty)
			pieces.push_back(std::move(piece));
		if (end == std::string::npos)
			break;
		// After a trailing separator start equals text.size(), which substr still accepts: "a,"
		// yields "a" and then an empty piece.
		start = end + 1;
	}
	return pieces;
}

std::string replaceAllCopy(const std::string& text, const std::string& from, const std::string& to)
{
	// An empty `from` would match without moving pos, so the loop would never end.
	if (from.empty())
		return text;
	std::string out;
	out.reserve(text.size());
	std::size_t pos = 0;
	while (true)
	{
		std::size_t hit = text.find(from, pos);
		if (hit == std::string::npos)
			break;
		out.append(text, pos, hit - pos);
		out += to;
		// The search resumes behind the hit in the source, so inserted text is never searched
		// again: "a" to "aa" turns "aba" into "aabaa".
		pos = hit + from.size();
	}
	out.append(text, pos, std::string::npos);
	return out;
}

std::string toLowerCopy(const std::string& text)
{
	std::string out = text;
	for (char& c : out)
		c = char(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

std::string toUpperCopy(const std::string& text)
{
	std::string out = text;
	for (char& c : out)
		c = char(std::toupper(static_cast<unsigned char>(c)));
	return out;
}

bool iContains(const std::string& text, const std::string& part)
{
	return toLowerCopy(text).find(toLowerCopy(part)) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
	return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
	// The size test comes first because the unsigned subtraction would wrap for a longer suffix.
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimCopy(const std::string& text)
{
	auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
	auto b = std::find_if_not(text.begin(), text.end(), isSpace);
	auto e = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
	// For text that is all spaces b is the end and e the beginning, hence the comparison.
	return b < e ? std::string(b, e) : std::string();
}

std::string figure(double value, int decimals)
{
	if (!std::isfinite(value))
		return "not finite";
	char text[64];
	if (std::abs(value) >= 1e15)
	{
		std::snprintf(text, sizeof text, "%.3g", value);
		return text;
	}
	decimals = std::clamp(decimals, 0, 9);
	// Rounded first, so that a value that rounds to zero loses its sign.
	const double unit = std::pow(10.0, decimals);
	double rounded = std::round(value * unit) / unit;
	// -0.04 with one decimal becomes -0.0, which equals 0.0 and is overwritten by positive zero.
	if (rounded == 0.0)
		rounded = 0.0;
	std::snprintf(text, sizeof text, "%.*f", decimals, rounded);
	return text;
}

}
