#include "host/gl/ShaderStorageBuffer.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

namespace Talvenor::GL {

ShaderStorageBuffer::ShaderStorageBuffer(unsigned usage)
	: m_usage(usage)
{
}

ShaderStorageBuffer::~ShaderStorageBuffer()
{
	release();
}

void ShaderStorageBuffer::bind()
{
	if (!m_id)
		glCreateBuffers(1, &m_id);
	glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_id);
}

void ShaderStorageBuffer::unbind()
{
	glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

void ShaderStorageBuffer::allocate(std::size_t bytes)
{
	if (!m_id)
		return;
	glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), nullptr, m_usage);
	m_size = bytes;
}

void ShaderStorageBuffer::fill(const void* data, std::size_t bytes, std::size_t offset)
{
	if (!m_id || !data || offset + bytes > m_size)
		return;
	glNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
}

void ShaderStorageBuffer::release()
{
	if (m_id)
		glDeleteBuffers(1, &m_id);
	m_id = 0;
	m_size = 0;
}

}
