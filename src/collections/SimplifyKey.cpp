#include "collections/SimplifyKey.h"

#include "host/core/String.h"

#include <cctype>

namespace Talvenor::Keys {

namespace {

// The C classification functions take an unsigned char value; a plain char above 0x7F would be
// negative.
char upper(char c)
{
	return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

char lower(char c)
{
	return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool isUpper(char c)
{
	return std::isupper(static_cast<unsigned char>(c)) != 0;
}

}

std::string simplifyKey(const std::string& key)
{
	const std::string s = String::replaceAllCopy(key, "Talvenor.", "");
	// Only the space counts as a blank here.
	const std::size_t first = s.find_first_not_of(' ');
	if (first == std::string::npos)
		return s;

	std::string result(1, upper(s[first]));
	for (std::size_t i = first + 1; i < s.size(); ++i)
	{
		const char c = s[i];
		const char previous = s[i - 1];
		if (c == '.')
			result += " -> ";
		else if (isUpper(c) && previous != '.')
		{
			result += ' ';
			result += lower(c);
		}
		else
			result += c;
	}
	return result;
}

}
