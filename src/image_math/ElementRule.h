// How an array leaf reads and writes one stored element. A read converts exactly to double; a
// write converts a double to the element type: floating types by plain conversion, integer types
// rounded to nearest with halves away from zero, saturated to the type's range, NaN giving 0.
// The integer rule lives in its own specialisations, so kernels carry no type branches.
#pragma once

#include <cmath>
#include <limits>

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
	static T store(double value)
	{
		constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
		constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
		if (!(value == value))
			return T(0);
		const double rounded = std::round(value);
		return static_cast<T>(rounded < lowest ? lowest : (rounded > highest ? highest : rounded));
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
