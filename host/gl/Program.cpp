#include "host/gl/Program.h"

#include "host/gl/Texture.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <vector>

namespace Talvenor::GL {

std::unique_ptr<Program> Program::compute(const std::string& source, std::string& log)
{
	const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
	const char* text = source.c_str();
	glShaderSource(shader, 1, &text, nullptr);
	glCompileShader(shader);
	GLint ok = 0;
	glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
	if (!ok)
	{
		GLint length = 0;
		glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
		std::vector<char> buffer(static_cast<std::size_t>(std::max(length, 1)));
		glGetShaderInfoLog(shader, length, nullptr, buffer.data());
		log.assign(buffer.data());
		glDeleteShader(shader);
		return nullptr;
	}
	auto program = std::unique_ptr<Program>(new Program());
	program->m_id = glCreateProgram();
	glAttachShader(program->m_id, shader);
	glLinkProgram(program->m_id);
	glDeleteShader(shader);
	glGetProgramiv(program->m_id, GL_LINK_STATUS, &ok);
	if (!ok)
	{
		GLint length = 0;
		glGetProgramiv(program->m_id, GL_INFO_LOG_LENGTH, &length);
		std::vector<char> buffer(static_cast<std::size_t>(std::max(length, 1)));
		glGetProgramInfoLog(program->m_id, length, nullptr, buffer.data());
		log.assign(buffer.data());
		return nullptr;
	}
	GLint count = 0;
	glGetProgramInterfaceiv(program->m_id, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
	for (GLint i = 0; i < count; ++i)
	{
		const GLenum props[] = {GL_NAME_LENGTH, GL_TYPE, GL_LOCATION};
		GLint values[3] = {};
		glGetProgramResourceiv(program->m_id, GL_UNIFORM, static_cast<GLuint>(i), 3, props, 3, nullptr, values);
		std::vector<char> name(static_cast<std::size_t>(std::max(values[0], 1)));
		glGetProgramResourceName(program->m_id, GL_UNIFORM, static_cast<GLuint>(i), values[0], nullptr, name.data());
		if (values[2] >= 0)
			program->m_uniforms[name.data()] = {values[2], static_cast<unsigned>(values[1])};
	}
	return program;
}

Program::~Program()
{
	if (m_id)
		glDeleteProgram(m_id);
}

void Program::use()
{
	glUseProgram(m_id);
	m_nextUnit = 0;
}

const Program::Uniform* Program::uniform(const std::string& name) const
{
	auto it = m_uniforms.find(name);
	return it == m_uniforms.end() ? nullptr : &it->second;
}

template <>
bool Program::setArgument<double>(const std::string& name, double value)
{
	const Uniform* u = uniform(name);
	if (!u)
		return false;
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
	const int unit = m_nextUnit++;
	glBindTextureUnit(static_cast<GLuint>(unit), texture.id());
	glProgramUniform1i(m_id, u->location, unit);
	return true;
}

}
