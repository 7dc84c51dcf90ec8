#include "host/gl/Texture.h"

#include "host/gl/Context.h"
#include "host/image/PixelType.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

namespace Talvenor::GL {

namespace {

struct Format
{
	GLenum internal[4];
	GLenum type;
	bool integer;
	const char* image[4];
	const char* prefix;
};

const Format* format(int pixelType)
{
	static const Format byte{{GL_R8I, GL_RG8I, GL_RGBA8I, GL_RGBA8I}, GL_BYTE, true, {"r8i", "rg8i", "rgba8i", "rgba8i"}, "i"};
	static const Format ubyte{{GL_R8UI, GL_RG8UI, GL_RGBA8UI, GL_RGBA8UI}, GL_UNSIGNED_BYTE, true, {"r8ui", "rg8ui", "rgba8ui", "rgba8ui"}, "u"};
	static const Format shortF{{GL_R16I, GL_RG16I, GL_RGBA16I, GL_RGBA16I}, GL_SHORT, true, {"r16i", "rg16i", "rgba16i", "rgba16i"}, "i"};
	static const Format ushortF{
		{GL_R16UI, GL_RG16UI, GL_RGBA16UI, GL_RGBA16UI}, GL_UNSIGNED_SHORT, true, {"r16ui", "rg16ui", "rgba16ui", "rgba16ui"}, "u"};
	static const Format floatF{{GL_R32F, GL_RG32F, GL_RGBA32F, GL_RGBA32F}, GL_FLOAT, false, {"r32f", "rg32f", "rgba32f", "rgba32f"}, ""};
	static const Format half{{GL_R16F, GL_RG16F, GL_RGBA16F, GL_RGBA16F}, GL_FLOAT, false, {"r16f", "rg16f", "rgba16f", "rgba16f"}, ""};
	switch (pixelType)
	{
	case PixelByte:
		return &byte;
	case PixelUByte:
		return &ubyte;
	case PixelShort:
		return &shortF;
	case PixelUShort:
		return &ushortF;
	case PixelFloat:
		return &floatF;
	case PixelHalfFloat:
		return &half;
	default:
		return nullptr;
	}
}

// The formats textures are stored in: those the evaluator takes, and 32-bit unsigned single
// channels for work images.
const Format* storage(int pixelType)
{
	static const Format uint{{GL_R32UI, GL_RG32UI, GL_RGBA32UI, GL_RGBA32UI}, GL_UNSIGNED_INT, true, {"r32ui", "rg32ui", "rgba32ui", "rgba32ui"}, "u"};
	return pixelType == PixelUInt ? &uint : format(pixelType);
}

GLenum clientFormat(bool integer, int channels)
{
	static const GLenum ints[] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
	static const GLenum floats[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
	return integer ? ints[channels - 1] : floats[channels - 1];
}

}

bool Texture::supports(int pixelType, int channels)
{
	return format(pixelType) && channels >= 1 && channels <= 4;
}

const char* Texture::imageFormat(int pixelType, int channels)
{
	const Format* f = format(pixelType);
	return f && channels >= 1 && channels <= 4 ? f->image[channels - 1] : "";
}

const char* Texture::glslPrefix(int pixelType)
{
	const Format* f = format(pixelType);
	return f ? f->prefix : "";
}

Texture::Texture(int width, int height, int depth, int pixelType, int channels)
	: m_width(width)
	, m_height(height)
	, m_depth(depth)
	, m_pixelType(pixelType)
	, m_channels(channels)
{
	const Format* f = storage(pixelType);
	glCreateTextures(GL_TEXTURE_3D, 1, &m_id);
	glTextureStorage3D(m_id, 1, f->internal[channels - 1], width, height, depth);
	// Texels are fetched by index; integer textures cannot be filtered at all.
	glTextureParameteri(m_id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
	glTextureParameteri(m_id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
	glTextureParameteri(m_id, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTextureParameteri(m_id, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glTextureParameteri(m_id, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

Texture::Texture(int width, int height, int depth, unsigned internalFormat)
	: Texture(width, height, depth, internalFormat == GL_R32UI ? PixelUInt : PixelFloat, 1)
{
}

Texture::~Texture()
{
	if (m_id)
		glDeleteTextures(1, &m_id);
}

bool Texture::hasStorage() const
{
	GLint immutable = GL_FALSE;
	if (m_id)
		glGetTextureParameteriv(m_id, GL_TEXTURE_IMMUTABLE_FORMAT, &immutable);
	return immutable == GL_TRUE;
}

unsigned Texture::internalFormat() const
{
	return storage(m_pixelType)->internal[m_channels - 1];
}

std::int64_t Texture::byteSize() const
{
	return static_cast<std::int64_t>(m_width) * m_height * m_depth * (m_channels == 3 ? 4 : m_channels) *
		   static_cast<std::int64_t>(pixelTypeElementSize(m_pixelType));
}

void Texture::upload(const void* elements)
{
	const Format* f = storage(m_pixelType);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	glTextureSubImage3D(m_id, 0, 0, 0, 0, m_width, m_height, m_depth, clientFormat(f->integer, m_channels), f->type, elements);
}

void Texture::clear()
{
	clear(nullptr);
}

void Texture::clear(const void* texel)
{
	const Format* f = storage(m_pixelType);
	glClearTexImage(m_id, 0, clientFormat(f->integer, m_channels), f->type, texel);
}

void Texture::download(void* elements) const
{
	const Format* f = storage(m_pixelType);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	// The bound-texture form: images above 2 GiB do not fit glGetTextureImage's size argument.
	glBindTexture(GL_TEXTURE_3D, m_id);
	glGetTexImage(GL_TEXTURE_3D, 0, clientFormat(f->integer, m_channels), f->type, elements);
	glBindTexture(GL_TEXTURE_3D, 0);
}

bool TextureCopy::download(MemImage& into) const
{
	const ImageDescriptor& d = into.descriptor();
	if (!Context::current() || !m_texture || d.width != m_texture->width() || d.height != m_texture->height() ||
		d.slices != m_texture->depth() || d.channels != m_texture->channels() || !into.data())
		return false;
	m_texture->download(into.data());
	return true;
}

bool TextureCopy::upload(const MemImage& from)
{
	const ImageDescriptor& d = from.descriptor();
	if (!Context::current() || !m_texture || d.width != m_texture->width() || d.height != m_texture->height() ||
		d.slices != m_texture->depth() || d.channels != m_texture->channels() || d.pixelType != m_texture->pixelType() || !from.data())
		return false;
	m_texture->upload(from.data());
	return true;
}

std::unique_ptr<SharedImage> imageOnTexture(std::unique_ptr<Texture> texture)
{
	if (!texture)
		return nullptr;
	const ImageDescriptor descriptor(static_cast<PixelType>(texture->pixelType()), texture->width(), texture->height(), texture->depth(),
									 texture->channels());
	auto image = std::make_unique<SharedImage>(descriptor, false);
	image->setGlCopy(std::make_shared<TextureCopy>(std::shared_ptr<Texture>(std::move(texture))), true);
	return image;
}

}
