// A shader storage buffer on the current GL context.
#pragma once

#include <cstddef>

namespace Talvenor::GL {

class ShaderStorageBuffer
{
public:
	// usage: a GL buffer usage (35044, GL_STATIC_DRAW, for data written once). Nothing is created
	// before the first bind().
	explicit ShaderStorageBuffer(unsigned usage);
	~ShaderStorageBuffer();
	ShaderStorageBuffer(const ShaderStorageBuffer&) = delete;
	ShaderStorageBuffer& operator=(const ShaderStorageBuffer&) = delete;

	// Creates the buffer when needed and binds it to the shader storage target.
	void bind();
	void unbind();
	// Storage of that many bytes (contents undefined); needs bind() first.
	void allocate(std::size_t bytes);
	// Writes bytes at the offset, within what allocate() gave.
	void fill(const void* data, std::size_t bytes, std::size_t offset = 0);
	// Deletes the buffer; bind() creates a new one.
	void release();

	unsigned id() const { return m_id; }
	std::size_t size() const { return m_size; }

private:
	unsigned m_id = 0;
	unsigned m_usage;
	std::size_t m_size = 0;
};

}
