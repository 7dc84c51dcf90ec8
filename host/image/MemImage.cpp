/*
 * Picks the concrete element type for a descriptor at run time and builds the image behind the
 * common base class. Callers must check for null, which stands for an invalid descriptor as well
 * as for exhausted memory.
 */
#include "host/image/MemImage.h"

#include "host/core/Log.h"
#include "host/image/TypedImage.h"

#include <fmt/format.h>

#include <new>

namespace Talvenor {

namespace {

constexpr const char* kMemImageCategory = "Core.MemImage";

template <class T>
std::unique_ptr<MemImage> make(const ImageDescriptor& descriptor)
{
	return std::make_unique<TypedImage<T>>(descriptor);
}

}

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
{
	if (!descriptor.isValid())
	{
		Log::error(kMemImageCategory,
				   fmt::format("Cannot create an image of pixel type {} with size {}x{}x{} and {} channels", static_cast<int>(descriptor.pixelType),
							   descriptor.width, descriptor.height, descriptor.slices, descriptor.channels));
		return nullptr;
	}
	// A buffer that is too large can fail in the allocator or exceed a container's maximum length;
	// both end in null, while other exceptions pass through.
	try
	{
		switch (descriptor.pixelType)
		{
		case PixelByte:
			return make<char>(descriptor);
		case PixelUByte:
			return make<unsigned char>(descriptor);
		case PixelShort:
			return make<short>(descriptor);
		case PixelUShort:
			return make<unsigned short>(descriptor);
		case PixelInt:
			return make<int>(descriptor);
		case PixelUInt:
			return make<unsigned int>(descriptor);
		case PixelFloat:
		case PixelHalfFloat:
			return make<float>(descriptor);
		case PixelDouble:
			return make<double>(descriptor);
		}
	}
	catch (const std::bad_alloc&)
	{
		Log::error(kMemImageCategory, fmt::format("Out of memory for an image of {} bytes", descriptor.byteSize()));
	}
	catch (const std::length_error&)
	{
		Log::error(kMemImageCategory, fmt::format("Out of memory for an image of {} bytes", descriptor.byteSize()));
	}
	// Reached after a caught failure, or with a pixel type that no case covers.
	return nullptr;
}

void MemImage::setShiftAndScale(double shift, double scale)
{
	// Only the descriptor changes: element() still returns the same stored numbers.
	m_descriptor.shift = shift;
	m_descriptor.scale = scale;
}

}
