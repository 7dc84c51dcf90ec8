/*
 * Builds GL programs from shader text and then sets their inputs by name. Linking records each
 * active uniform that has a location, with its type and array size; the setters look names up in
 * that table, and some use the type to choose between float and double calls. Uniform setters
 * write to the program object directly and do not need it to be current. Texture, image and buffer
 * bindings are context state numbered by counters, so use() comes before the textures and images
 * of a draw, and disable() after the draw.
 */
#include "host/gl/Program.h"

#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/ImageProgram.h"
#include "host/gl/ShaderStorageBuffer.h"
#include "host/gl/Texture.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <vector>

namespace Talvenor::GL {

std::unique_ptr<Program> Program::compute(const std::string& source, std::string& log)
{
	auto program = std::unique_ptr<Program>(new Program());
	if (!program->link({{GL_COMPUTE_SHADER, source}}, log))
		return nullptr;
	return program;
}

std::unique_ptr<Program> Program::fromResources(
	const std::vector<std::pair<unsigned, std::string>>& resources, const std::string& defines)
{
	auto program = std::unique_ptr<Program>(new Program());
	std::string names;
	for (const auto& [type, resource] : resources)
		names += (names.empty() ? "" : ", ") + resource;
	if (!Context::current())
	{
		Log::warning("GL", "Program " + names + " needs an OpenGL context");
		return nullptr;
	}
	std::vector<std::pair<unsigned, std::string>> stages;
	for (const auto& [type, resource] : resources)
	{
		std::string text;
		if (!ImageProgram::source(resource, defines, text))
		{
			Log::warning("GL", "Program " + names + ": resource '" + resource + "' not found");
			return nullptr;
		}
		stages.emplace_back(type, std::move(text));
	}
	std::string log;
	if (!program->link(stages, log))
	{
		Log::warning("GL", "Program " + names + " does not compile or link: " + log);
		return nullptr;
	}
	return program;
}

std::unique_ptr<Program> Program::createVertexFragment(
	const std::string& vertex, const std::string& fragment, const std::string& defines, int)
{
	return fromResources({{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}}, defines);
}

std::unique_ptr<Program> Program::createVertexGeometryFragment(const std::string& vertex, const std::string& geometry,
	const std::string& fragment, const std::string& defines, int)
{
	return fromResources(
		{{GL_VERTEX_SHADER, vertex}, {GL_GEOMETRY_SHADER, geometry}, {GL_FRAGMENT_SHADER, fragment}}, defines);
}

bool Program::link(const std::vector<std::pair<unsigned, std::string>>& stages, std::string& log)
{
	std::vector<GLuint> shaders;
	// Frees the shaders created so far on an early return, including the one that failed, because
	// each is added to the list before it is compiled.
	auto release = [&shaders] {
		for (GLuint shader : shaders)
			glDeleteShader(shader);
	};
	for (const auto& [type, source] : stages)
	{
		const GLuint shader = glCreateShader(type);
		shaders.push_back(shader);
		const char* text = source.c_str();
		glShaderSource(shader, 1, &text, nullptr);
		glCompileShader(shader);
		GLint ok = 0;
		glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
		if (!ok)
		{
			GLint length = 0;
			glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
			// The reported length counts the terminating null and is 0 when there is no log; one
			// zeroed byte then still makes a valid empty string.
			std::vector<char> buffer(static_cast<std::size_t>(std::max(length, 1)));
			glGetShaderInfoLog(shader, length, nullptr, buffer.data());
			log.assign(buffer.data());
			release();
			return false;
		}
	}
	m_id = glCreateProgram();
	for (GLuint shader : shaders)
		glAttachShader(m_id, shader);
	glLinkProgram(m_id);
	release();
	GLint ok = 0;
	glGetProgramiv(m_id, GL_LINK_STATUS, &ok);
	// After a failed link m_id keeps its name, so the destructor deletes the program; after a
	// failed compile it is still 0.
	if (!ok)
	{
		GLint length = 0;
		glGetProgramiv(m_id, GL_INFO_LOG_LENGTH, &length);
		std::vector<char> buffer(static_cast<std::size_t>(std::max(length, 1)));
		glGetProgramInfoLog(m_id, length, nullptr, buffer.data());
		log.assign(buffer.data());
		return false;
	}
	GLint count = 0;
	glGetProgramInterfaceiv(m_id, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
	for (GLint i = 0; i < count; ++i)
	{
		const GLenum props[] = {GL_NAME_LENGTH, GL_TYPE, GL_LOCATION, GL_ARRAY_SIZE};
		GLint values[4] = {};
		glGetProgramResourceiv(m_id, GL_UNIFORM, static_cast<GLuint>(i), 4, props, 4, nullptr, values);
		std::vector<char> name(static_cast<std::size_t>(std::max(values[0], 1)));
		glGetProgramResourceName(m_id, GL_UNIFORM, static_cast<GLuint>(i), values[0], nullptr, name.data());
		// Uniforms inside a block have location -1 and cannot be set one by one, so they stay out
		// of the table and the setters return false for them.
		if (values[2] < 0)
			continue;
		std::string key = name.data();
		// Arrays are reported by their first element.
		if (key.size() > 3 && key.compare(key.size() - 3, 3, "[0]") == 0)
			key.resize(key.size() - 3);
		// A uniform declared as mat4 m[4], with all four elements active, is reported as m[0] with
		// size 4 and stored under m, so callers pass the plain name.
		m_uniforms[key] = {values[2], static_cast<unsigned>(values[1]), std::max(values[3], 1)};
	}
	return true;
}

Program::~Program()
{
	if (m_id)
		glDeleteProgram(m_id);
}

void Program::use()
{
	glUseProgram(m_id);
	// Units restart here so that the textures of the next draw replace those of the previous one;
	// otherwise the numbers would climb past the units the driver offers.
	m_nextUnit = 0;
	m_nextImageUnit = 1;
}

void Program::disable()
{
	unbindBuffers();
	glUseProgram(0);
}

bool Program::bindBuffer(const std::string& name, const ShaderStorageBuffer& buffer)
{
	const GLuint block = glGetProgramResourceIndex(m_id, GL_SHADER_STORAGE_BLOCK, name.c_str());
	if (block == GL_INVALID_INDEX)
		return false;
	// The binding point is the number of buffers bound since the last unbindBuffers: the first
	// gets 0, the second 1. use() does not reset this list, so only unbindBuffers or disable()
	// makes the points start from 0 again.
	const auto binding = static_cast<GLuint>(m_boundBuffers.size());
	glShaderStorageBlockBinding(m_id, block, binding);
	glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer.id());
	m_boundBuffers.push_back(binding);
	return true;
}

void Program::unbindBuffers()
{
	for (GLuint binding : m_boundBuffers)
		glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, 0);
	m_boundBuffers.clear();
}

bool Program::setArgument(const std::string& name, const Eigen::Matrix4f& value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	glProgramUniformMatrix4fv(m_id, u->location, 1, GL_FALSE, value.data());
	return true;
}

bool Program::setArgument(const std::string& name, const std::vector<Eigen::Matrix4f>& values)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	// Surplus matrices are dropped: five values for an array of three upload three, or 48 floats.
	// An empty list uploads nothing and still returns true when the uniform exists.
	const auto count = std::min<std::size_t>(values.size(), static_cast<std::size_t>(u->size));
	std::vector<float> packed;
	packed.reserve(16 * count);
	for (std::size_t i = 0; i < count; ++i)
		packed.insert(packed.end(), values[i].data(), values[i].data() + 16);
	if (count > 0)
		glProgramUniformMatrix4fv(m_id, u->location, static_cast<GLsizei>(count), GL_FALSE, packed.data());
	return true;
}

const Program::Uniform* Program::uniform(const std::string& name) const
{
	auto it = m_uniforms.find(name);
	// The pointer refers into m_uniforms, which only link fills, so it stays valid while the
	// program lives.
	return it == m_uniforms.end() ? nullptr : &it->second;
}

template <>
bool Program::setArgument<double>(const std::string& name, double value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	// GL raises an error and leaves the uniform unchanged when a float call targets a double
	// uniform, so the type recorded by link decides.
	if (u->type == GL_DOUBLE)
		glProgramUniform1d(m_id, u->location, value);
	else
		glProgramUniform1f(m_id, u->location, static_cast<float>(value));
	return true;
}

template <>
bool Program::setArgument<float>(const std::string& name, float value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	glProgramUniform1f(m_id, u->location, value);
	return true;
}

template <>
bool Program::setArgument<int>(const std::string& name, int value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	glProgramUniform1i(m_id, u->location, value);
	return true;
}

bool Program::setArgument(const std::string& name, const Eigen::Vector4d& value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	if (u->type == GL_DOUBLE_VEC4)
		glProgramUniform4dv(m_id, u->location, 1, value.data());
	else
	{
		const Eigen::Vector4f f = value.cast<float>();
		glProgramUniform4fv(m_id, u->location, 1, f.data());
	}
	return true;
}

bool Program::setArgument(const std::string& name, const Eigen::Matrix4d& value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	// Eigen is column-major like GL.
	if (u->type == GL_DOUBLE_MAT4)
		glProgramUniformMatrix4dv(m_id, u->location, 1, GL_FALSE, value.data());
	else
	{
		const Eigen::Matrix4f f = value.cast<float>();
		glProgramUniformMatrix4fv(m_id, u->location, 1, GL_FALSE, f.data());
	}
	return true;
}

bool Program::setArgument(const std::string& name, const Eigen::Vector3i& value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	glProgramUniform3iv(m_id, u->location, 1, value.data());
	return true;
}

bool Program::setTexture(const std::string& name, const Texture& texture)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	// A unit is taken only once the name is found, so inactive samplers use none up.
	const int unit = m_nextUnit++;
	glBindTextureUnit(static_cast<GLuint>(unit), texture.id());
	glProgramUniform1i(m_id, u->location, unit);
	return true;
}

bool Program::setImage(const std::string& name, const Texture& texture)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
	const int unit = m_nextImageUnit++;
	// Level 0 is bound with layered set to true, so the shader reaches every layer or slice and
	// the layer argument is ignored.
	glBindImageTexture(static_cast<GLuint>(unit), texture.id(), 0, GL_TRUE, 0, GL_READ_ONLY, texture.internalFormat());
	glProgramUniform1i(m_id, u->location, unit);
	return true;
}

}
