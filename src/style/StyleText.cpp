/*
 * Reads blanks and numbers from style text without depending on the process-wide locale, as long
 * as the "C" locale can be created.
 */
#include "style/StyleText.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace Talvenor::AnatomyPlugin::StyleText {

namespace {

locale_t cLocale()
{
	// Created on first use and kept; if newlocale() fails, the null handle sends leadingNumber()
	// to plain strtod.
	static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
	return locale;
}

}

bool isBlank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && isBlank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && isBlank(text.back()))
		text.remove_suffix(1);
	return text;
}

std::optional<double> leadingNumber(std::string_view text)
{
	// strtod needs a terminated string; an embedded NUL simply ends the number there.
	const std::string terminated(text);
	const char* begin = terminated.c_str();
	char* end = nullptr;
	const int savedErrno = errno;
	// strtod sets errno but never clears it. "12.5px" gives 12.5, "1e999" sets ERANGE and gives
	// nothing, and "px" leaves end at begin.
	errno = 0;
	const locale_t locale = cLocale();
	const double value = locale ? strtod_l(begin, &end, locale) : std::strtod(begin, &end);
	const bool outOfRange = errno == ERANGE;
	errno = savedErrno;
	if (end == begin || outOfRange)
		return std::nullopt;
	return value;
}

}
