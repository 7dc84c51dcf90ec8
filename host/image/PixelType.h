// Pixel types of images, named by their OpenGL data-type codes, and the code of each element
// type. Half-float images (5131) are held as 32-bit floats in CPU memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Talvenor {

enum PixelType : std::int32_t
{
	PixelByte = 5120,       // signed 8-bit (char)
	PixelUByte = 5121,      // unsigned 8-bit
	PixelShort = 5122,      // signed 16-bit
	PixelUShort = 5123,     // unsigned 16-bit
	PixelInt = 5124,        // signed 32-bit
	PixelUInt = 5125,       // unsigned 32-bit
	PixelFloat = 5126,      // 32-bit float
	PixelDouble = 5130,     // 64-bit float
	PixelHalfFloat = 5131,  // 16-bit float, stored as 32-bit float on the CPU
};

// Whether the code is one of the types above.
bool isKnownPixelType(std::int32_t code);

// Bytes per element of CPU memory of this type (4 for half float); 0 for an unknown code.
std::size_t pixelTypeElementSize(std::int32_t code);

// The element type in words, for messages: "unsigned 8-bit", "32-bit float"; "unknown" for an
// unknown code.
std::string pixelTypeName(std::int32_t code);

namespace Utils {

// The pixel type of an element type; char and signed char both map to 5120.
template <class T>
constexpr PixelType pixelTypeId()
{
	using U = std::remove_cv_t<T>;
	if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>)
		return PixelByte;
	else if constexpr (std::is_same_v<U, unsigned char>)
		return PixelUByte;
	else if constexpr (std::is_same_v<U, short>)
		return PixelShort;
	else if constexpr (std::is_same_v<U, unsigned short>)
		return PixelUShort;
	else if constexpr (std::is_same_v<U, int>)
		return PixelInt;
	else if constexpr (std::is_same_v<U, unsigned int>)
		return PixelUInt;
	else if constexpr (std::is_same_v<U, float>)
		return PixelFloat;
	else if constexpr (std::is_same_v<U, double>)
		return PixelDouble;
	else
		static_assert(sizeof(U) == 0, "no pixel type for this element type");
}

// The image type recorded in descriptors of values of T: the same code as pixelTypeId.
template <class T>
constexpr PixelType imageTypeId()
{
	return pixelTypeId<T>();
}

}

}
