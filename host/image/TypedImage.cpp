/*
 * Stores image elements in a typed vector and exposes them as doubles through the MemImage
 * interface. The descriptor is normalised before the vector is sized from it, so the two agree.
 * Writes through setElement() round and saturate for integer types. The template bodies are
 * instantiated here for a fixed list of types.
 */
#include "host/image/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace Talvenor {

namespace {

ImageDescriptor typedDescriptor(ImageDescriptor descriptor, PixelType type)
{
	// A float image keeps the half-float code; otherwise the code of T wins.
	if (!(type == PixelFloat && descriptor.pixelType == PixelHalfFloat))
		descriptor.pixelType = type;
	descriptor.width = std::max(descriptor.width, 0);
	descriptor.height = std::max(descriptor.height, 0);
	descriptor.slices = std::max(descriptor.slices, 0);
	descriptor.channels = std::max(descriptor.channels, 0);
	return descriptor;
}

}

template <class T>
TypedImage<T>::TypedImage(const ImageDescriptor& descriptor)
	: MemImage(typedDescriptor(descriptor, Utils::pixelTypeId<T>()))
	, m_elements(static_cast<std::size_t>(m_descriptor.numberOfElements()), T(0))
{
}

template <class T>
std::unique_ptr<MemImage> TypedImage<T>::clone() const
{
	auto copy = std::make_unique<TypedImage<T>>(m_descriptor);
	copy->m_elements = m_elements;
	return copy;
}

template <class T>
double TypedImage<T>::element(std::int64_t index) const
{
	return static_cast<double>(m_elements[static_cast<std::size_t>(index)]);
}

template <class T>
void TypedImage<T>::setElement(std::int64_t index, double value)
{
	T& target = m_elements[static_cast<std::size_t>(index)];
	if constexpr (std::is_floating_point_v<T>)
		target = static_cast<T>(value);
	else
	{
		// Converting NaN to an integer is undefined, so it is stored as 0.
		if (std::isnan(value))
		{
			target = T(0);
			return;
		}
		const double rounded = std::round(value);
		constexpr double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
		constexpr double highest = static_cast<double>(std::numeric_limits<T>::max());
		// Clamped before the cast, since an out-of-range conversion is undefined: for unsigned
		// char, 300.7 rounds to 301 and is stored as 255, while -2.5 rounds to -3 and is stored as
		// 0.
		target = static_cast<T>(std::clamp(rounded, lowest, highest));
	}
}

template class TypedImage<char>;
template class TypedImage<signed char>;
template class TypedImage<unsigned char>;
template class TypedImage<short>;
template class TypedImage<unsigned short>;
template class TypedImage<int>;
template class TypedImage<unsigned int>;
template class TypedImage<float>;
template class TypedImage<double>;

}
