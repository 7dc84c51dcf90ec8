/*
 * Looks up the element size and the readable name of a pixel type code. The size table also
 * decides which codes are known, so a new type needs an entry there as well as in the name table.
 */
#include "host/image/PixelType.h"

#include <string>

namespace Talvenor {

bool isKnownPixelType(std::int32_t code)
{
	return pixelTypeElementSize(code) != 0;
}

std::size_t pixelTypeElementSize(std::int32_t code)
{
	switch (code)
	{
	case PixelByte:
	case PixelUByte:
		return 1;
	case PixelShort:
	case PixelUShort:
		return 2;
	case PixelInt:
	case PixelUInt:
	case PixelFloat:
	case PixelHalfFloat:
		return 4;
	case PixelDouble:
		return 8;
	default:
		return 0;
	}
}

std::string pixelTypeName(std::int32_t code)
{
	switch (code)
	{
	case PixelByte:
		return "signed 8-bit";
	case PixelUByte:
		return "unsigned 8-bit";
	case PixelShort:
		return "signed 16-bit";
	case PixelUShort:
		return "unsigned 16-bit";
	case PixelInt:
		return "signed 32-bit";
	case PixelUInt:
		return "unsigned 32-bit";
	case PixelFloat:
		return "32-bit float";
	case PixelDouble:
		return "64-bit float";
	case PixelHalfFloat:
		// Names the pixel format, although the elements take 4 bytes in CPU memory.
		return "16-bit float";
	default:
		return "unknown";
	}
}

}
