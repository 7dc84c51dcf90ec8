/*
 * Creates image storage that lives in a GPU texture when possible and in CPU memory otherwise, and
 * hands it over to a SharedImage. The constructor tries the texture first and falls back when
 * there is no current context, the image does not fit or GL reports an error. At most one of the
 * two storages is held.
 */
#include "host/gl/GlImage.h"

#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/Texture.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include <cstring>

namespace Talvenor {

namespace {

constexpr const char* kGlImageCategory = "GL.Image";

bool fitsTexture(const ImageDescriptor& d)
{
	if (!GL::Texture::supports(d.pixelType, d.channels))
		return false;
	// The limit starts at 0, so a query that writes nothing makes the image count as too large.
	GLint largest = 0;
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
	return d.width <= largest && d.height <= largest && d.slices <= largest;
}

}

// After rejected options or an invalid descriptor, the object holds its descriptor but no storage.
GlImage::GlImage(const ImageDescriptor& descriptor, int options, const void* data)
	: m_descriptor(descriptor)
{
	if (options != 0)
	{
		Log::error(kGlImageCategory, fmt::format("Unknown GPU image options {}", options));
		return;
	}
	if (!descriptor.isValid())
	{
		Log::error(kGlImageCategory, "Cannot make a GPU image of an incomplete descriptor");
		return;
	}
	GL::Context* context = GL::Context::current();
	if (context && fitsTexture(descriptor))
	{
		// Drain what others left, so that an allocation failure below is ours to see.
		while (glGetError() != GL_NO_ERROR)
		{
		}
		auto texture = context->texture(descriptor.width, descriptor.height, descriptor.slices, descriptor.pixelType, descriptor.channels);
		// Pooled textures hold what their last user left.
		if (data)
			texture->upload(data);
		else
			texture->clear();
		// This check covers the upload or clear as well as the allocation.
		if (glGetError() == GL_NO_ERROR)
		{
			m_texture = std::move(texture);
			return;
		}
		Log::warning(kGlImageCategory, "A texture for a GPU image could not be had; its elements stay in CPU memory");
	}
	m_mem = MemImage::create(descriptor);
	if (!m_mem)
	{
		Log::error(kGlImageCategory, "The memory of a GPU image could not be had");
		return;
	}
	if (data)
		std::memcpy(m_mem->data(), data, static_cast<std::size_t>(m_mem->byteSize()));
}

GlImage::GlImage(int pixelType, int width, int height, int slices, int channels, int options, const void* data)
	: GlImage(ImageDescriptor(static_cast<PixelType>(pixelType), width, height, slices, channels), options, data)
{
}

GlImage::~GlImage() = default;
GlImage::GlImage(GlImage&&) noexcept = default;
GlImage& GlImage::operator=(GlImage&&) noexcept = default;

// Takes the storage out of the GlImage without copying elements; if it had none, just the
// descriptor is taken over.
SharedImage::SharedImage(GlImage&& image)
	: m_descriptor(image.m_descriptor)
{
	if (image.m_texture)
		setGlCopy(std::make_shared<GL::TextureCopy>(std::move(image.m_texture)), true);
	else if (image.m_mem)
		setMem(std::move(image.m_mem));
}

}
