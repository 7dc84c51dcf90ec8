// How an array leaf reads and writes one stored element. A read converts exactly to double; a
// write converts a double to the element type: floating types by plain conversion, integer types
// rounded to nearest with halves away from zero, saturated to the type's range, NaN giving 0.
// The integer rule lives in its own specialisations, so kernels carry no type branches.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace Talvenor::ImageMath::internal {

template <class T>
struct Element
{
	static double read(T stored) { return static_cast<double>(stored); }
	static T store(double value) { return static_cast<T>(value); }
};

template <class T>
struct IntegerElement
{
	static double read(T stored) { return static_cast<double>(stored); }
	// Clamping before rounding gives what rounding before clamping gives (the bounds are whole
	// numbers), and keeps the value where the integer conversion is defined; the rounding
	// compares the rest after truncation with a half, as std::round does, without a call, so
	// that row loops stay branch-free.
	static T store(double value)
	{
		constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
		constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
		using Wide = std::conditional_t<(sizeof(T) < sizeof(int) || std::is_signed_v<T>), int, long long>;
		const double clamped = value < lowest ? lowest : (value > highest ? highest : value);
		const double defined = value == value ? clamped : 0.0;
		const Wide whole = static_cast<Wide>(defined);
		const double rest = defined - static_cast<double>(whole);
		return static_cast<T>(whole + Wide(rest >= 0.5) - Wide(rest <= -0.5));
	}
};

template <>
struct Element<char> : IntegerElement<char>
{
};
template <>
struct Element<signed char> : IntegerElement<signed char>
{
};
template <>
struct Element<unsigned char> : IntegerElement<unsigned char>
{
};
template <>
struct Element<short> : IntegerElement<short>
{
};
template <>
struct Element<unsigned short> : IntegerElement<unsigned short>
{
};
template <>
struct Element<int> : IntegerElement<int>
{
};
template <>
struct Element<unsigned int> : IntegerElement<unsigned int>
{
};

}
