// An image whose elements live in a texture of the current GL context: its descriptor and its
// texture. Made without data, the texture starts zero-filled; with data, it holds the data
// (elements as the CPU holds them, see GL::Texture::upload).
//
// A SharedImage takes a GlImage over (SharedImage(GlImage&&)): the image then lives on the GPU
// only, and its CPU memory is made from the texture when first asked for (SharedImage::sharedMem).
//
// Without a current context, or for a pixel type, channel count or size no texture can hold,
// the image keeps its elements in zero-filled (or data-filled) CPU memory instead, so that a
// SharedImage made from it works on any thread. A descriptor that is not valid, or memory that
// cannot be had, leaves an image with neither (logged, level 4, "GL.Image").
#pragma once

#include "host/image/ImageDescriptor.h"

#include <memory>

namespace Talvenor {

class MemImage;

namespace GL {
class Texture;
}

class GlImage
{
public:
	// `options` selects nothing yet and must be 0; any other value gives an image with neither
	// texture nor memory (logged). Spacing, shift and scale are taken from the descriptor.
	GlImage(const ImageDescriptor& descriptor, int options, const void* data = nullptr);
	// Pixel type by its code (5126 for float), size, channels; unit spacing.
	GlImage(int pixelType, int width, int height, int slices, int channels, int options, const void* data = nullptr);
	~GlImage();
	GlImage(GlImage&&) noexcept;
	GlImage& operator=(GlImage&&) noexcept;
	GlImage(const GlImage&) = delete;
	GlImage& operator=(const GlImage&) = delete;

	const ImageDescriptor& descriptor() const { return m_descriptor; }
	// Whether the image holds its elements anywhere (texture or CPU memory).
	bool isValid() const { return m_texture || m_mem; }
	bool hasTexture() const { return m_texture != nullptr; }
	const std::shared_ptr<GL::Texture>& texture() const { return m_texture; }

private:
	friend class SharedImage;

	ImageDescriptor m_descriptor;
	std::shared_ptr<GL::Texture> m_texture;
	// The elements when no texture could hold them.
	std::shared_ptr<MemImage> m_mem;
};

}
