#include "host/gl/Painter.h"

#include "host/gl/Context.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>

namespace Talvenor::GL {

namespace {

const char* vertexSource = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 colour;
uniform mat4 viewProjection;
out vec4 vColour;
void main()
{
	gl_Position = viewProjection * vec4(position, 1.0);
	vColour = colour;
}
)";

const char* fragmentSource = R"(#version 450 core
in vec4 vColour;
out vec4 fragColour;
void main()
{
	fragColour = vColour;
}
)";

GLuint compile(GLenum type, const char* source)
{
	GLuint shader = glCreateShader(type);
	glShaderSource(shader, 1, &source, nullptr);
	glCompileShader(shader);
	GLint ok = 0;
	glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
	if (!ok)
	{
		glDeleteShader(shader);
		return 0;
	}
	return shader;
}

GLenum mode(Painter::Primitive primitive)
{
	switch (primitive)
	{
		case Painter::Primitive::Triangles: return GL_TRIANGLES;
		case Painter::Primitive::Lines: return GL_LINES;
		case Painter::Primitive::Points: return GL_POINTS;
	}
	return GL_POINTS;
}

}

std::unique_ptr<Painter> Painter::create(const Eigen::Matrix4d& viewProjection)
{
	if (!Context::current())
		return nullptr;
	GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
	GLuint fs = compile(GL_FRAGMENT_SHADER, fragmentSource);
	if (!vs || !fs)
	{
		glDeleteShader(vs);
		glDeleteShader(fs);
		return nullptr;
	}
	std::unique_ptr<Painter> painter(new Painter);
	painter->m_program = glCreateProgram();
	glAttachShader(painter->m_program, vs);
	glAttachShader(painter->m_program, fs);
	glLinkProgram(painter->m_program);
	glDeleteShader(vs);
	glDeleteShader(fs);
	GLint linked = 0;
	glGetProgramiv(painter->m_program, GL_LINK_STATUS, &linked);
	if (!linked)
		return nullptr;
	glGenVertexArrays(1, &painter->m_vao);
	glGenBuffers(1, &painter->m_buffer);
	painter->m_matrixLocation = glGetUniformLocation(painter->m_program, "viewProjection");
	glUseProgram(painter->m_program);
	const Eigen::Matrix4f m = viewProjection.cast<float>();
	glUniformMatrix4fv(painter->m_matrixLocation, 1, GL_FALSE, m.data());
	return painter;
}

Painter::~Painter()
{
	if (m_buffer)
		glDeleteBuffers(1, &m_buffer);
	if (m_vao)
		glDeleteVertexArrays(1, &m_vao);
	if (m_program)
		glDeleteProgram(m_program);
}

void Painter::draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions, const Eigen::Vector4d& colour,
	float size) const
{
	draw(primitive, positions, std::vector<Eigen::Vector4d>(positions.size(), colour), size);
}

void Painter::draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions,
	const std::vector<Eigen::Vector4d>& colours, float size) const
{
	if (positions.empty() || colours.size() != positions.size())
		return;
	// Interleaved position (3) and colour (4) floats.
	std::vector<float> data;
	data.reserve(positions.size() * 7);
	for (std::size_t i = 0; i < positions.size(); ++i)
	{
		for (int c = 0; c < 3; ++c)
			data.push_back(static_cast<float>(positions[i][c]));
		for (int c = 0; c < 4; ++c)
			data.push_back(static_cast<float>(colours[i][c]));
	}
	glUseProgram(m_program);
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
	glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(), GL_STREAM_DRAW);
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 7 * sizeof(float), nullptr);
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 7 * sizeof(float), reinterpret_cast<const void*>(3 * sizeof(float)));
	const float s = std::max(size, 1.0f);
	if (primitive == Primitive::Lines)
		glLineWidth(s);
	else if (primitive == Primitive::Points)
		glPointSize(s);
	glDrawArrays(mode(primitive), 0, static_cast<GLsizei>(positions.size()));
	glBindVertexArray(0);
}

}
