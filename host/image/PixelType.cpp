#include "host/image/PixelType.h"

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

}
