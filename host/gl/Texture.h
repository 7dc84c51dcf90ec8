// A 3-D texture holding an image: one texel per voxel, one component per channel (three
// channels are held as four). Integer pixel types stay integer textures, half float is a real
// 16-bit texture, float a 32-bit one; 32-bit integers and double have no texture here.
#pragma once

#include "host/image/SharedImage.h"

#include <cstdint>
#include <memory>

namespace Talvenor::GL {

class Texture
{
public:
	// Allocates on the current context.
	Texture(int width, int height, int depth, int pixelType, int channels);
	// A single-channel texture of the sized internal format GL_R32F (float) or GL_R32UI (32-bit
	// unsigned integer, a texture the evaluator does not write); its elements are undefined
	// until written. Any other format is taken as GL_R32F.
	Texture(int width, int height, int depth, unsigned internalFormat);
	~Texture();
	Texture(const Texture&) = delete;
	Texture& operator=(const Texture&) = delete;

	// Whether images of this pixel type and channel count fit a texture.
	static bool supports(int pixelType, int channels);

	unsigned id() const { return m_id; }
	// Whether the GL object got its storage: false when the driver had no memory for it.
	bool hasStorage() const;
	// Forgets the GL object, whose context has already deleted it.
	void abandon() { m_id = 0; }
	int width() const { return m_width; }
	int height() const { return m_height; }
	int depth() const { return m_depth; }
	int pixelType() const { return m_pixelType; }
	int channels() const { return m_channels; }
	std::int64_t byteSize() const;
	// The sized GL internal format the texture is stored in (GL_R32F, GL_RGBA8UI, ...).
	unsigned internalFormat() const;

	// Elements as the CPU holds them (half float as float), interleaved by channel.
	void upload(const void* elements);
	void download(void* elements) const;
	// Sets every element to zero, or every texel to one texel's elements (as upload takes them).
	void clear();
	void clear(const void* texel);

	// GL names for the evaluator's shaders.
	static const char* imageFormat(int pixelType, int channels);   // "r8ui", "rgba16f", ...
	static const char* glslPrefix(int pixelType);                 // "", "i" or "u"

private:
	unsigned m_id = 0;
	int m_width, m_height, m_depth, m_pixelType, m_channels;
};

// The GPU copy of a host image.
class TextureCopy : public GlImageCopy
{
public:
	explicit TextureCopy(std::shared_ptr<Texture> texture)
		: m_texture(std::move(texture))
	{
	}
	const std::shared_ptr<Texture>& texture() const { return m_texture; }
	// Both need a GL context current on the calling thread.
	bool download(MemImage& into) const override;
	bool upload(const MemImage& from) override;

private:
	std::shared_ptr<Texture> m_texture;
};

// An image whose elements live in the texture only: its descriptor is the texture's (pixel
// type, size, channels, unit spacing); sharedMem() downloads them.
std::unique_ptr<SharedImage> imageOnTexture(std::unique_ptr<Texture> texture);

}
