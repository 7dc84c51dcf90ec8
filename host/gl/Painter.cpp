/*
 * Turns lists of world-space vertices into GL draw calls. Painter::create links three programs and
 * stores in each the uniforms that stay fixed for one render, so a draw only selects its program,
 * sets what varies and streams its vertices. The draws rewrite one shared buffer and the attribute
 * layout of one shared vertex array, so none may rely on the layout an earlier one left. The
 * context that was current in create must be current for the draws and the destructor too, since
 * the vertex array belongs to it.
 */
#include "host/gl/Painter.h"

#include "host/gl/Context.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <Eigen/LU>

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

const char* greyVertexSource = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 3) in vec2 texCoord;
uniform mat4 viewProjection;
out vec2 vTexCoord;
void main()
{
	gl_Position = viewProjection * vec4(position, 1.0);
	vTexCoord = texCoord;
}
)";

const char* greyFragmentSource = R"(#version 450 core
in vec2 vTexCoord;
uniform sampler2D values;
out vec4 fragColour;
void main()
{
	float g = texture(values, vTexCoord).r;
	if (g < 0.0)
		discard;
	fragColour = vec4(g, g, g, 1.0);
}
)";

// Lambert and Blinn-Phong under a light that shines along the view: the half vector is the
// direction towards the viewer itself.
const char* litVertexSource = R"(#version 450 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 colour;
layout(location = 2) in vec3 normal;
uniform mat4 viewProjection;
out vec4 vColour;
out vec3 vNormal;
void main()
{
	gl_Position = viewProjection * vec4(position, 1.0);
	vColour = colour;
	vNormal = normal;
}
)";

// The sign of the facing picks the side, with an edge-on zero counted as front, and its absolute
// value lights the back as strongly as the front. A normal shorter than about 1e-12 is replaced by
// the viewer direction, which gives facing 1 and avoids dividing by zero. With ambient and diffuse
// both 0.5 and facing 0.5, the sum is 0.2 * 0.5 + 0.8 * 0.5 * 0.5 = 0.3 before the highlight.
const char* litFragmentSource = R"(#version 450 core
in vec4 vColour;
in vec3 vNormal;
uniform vec3 towardsViewer;
uniform vec3 ambient[2];
uniform vec3 diffuse[2];
uniform vec3 specular[2];
uniform float shininess[2];
uniform bool cornerColours;
uniform vec3 light;
out vec4 fragColour;
void main()
{
	float length2 = dot(vNormal, vNormal);
	vec3 n = length2 > 1e-24 ? vNormal * inversesqrt(length2) : towardsViewer;
	float facing = dot(n, towardsViewer);
	int side = facing >= 0.0 ? 0 : 1;
	float lambert = abs(facing);
	vec3 a = cornerColours ? vColour.rgb : ambient[side];
	vec3 d = cornerColours ? vColour.rgb : diffuse[side];
	float highlight = lambert > 0.0 ? pow(lambert, shininess[side]) : 0.0;
	vec3 c = light.x * a + light.y * lambert * d + light.z * highlight * specular[side];
	fragColour = vec4(min(c, vec3(1.0)), vColour.a);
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

// A linked program of the two stages; 0 when either does not compile or they do not link.
GLuint link(const char* vertex, const char* fragment)
{
	GLuint vs = compile(GL_VERTEX_SHADER, vertex);
	GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
	if (!vs || !fs)
	{
		glDeleteShader(vs);
		glDeleteShader(fs);
		return 0;
	}
	GLuint program = glCreateProgram();
	glAttachShader(program, vs);
	glAttachShader(program, fs);
	glLinkProgram(program);
	// An attached shader is only flagged for deletion here and goes away with the program, so
	// deleting the program later frees its stages too.
	glDeleteShader(vs);
	glDeleteShader(fs);
	GLint linked = 0;
	glGetProgramiv(program, GL_LINK_STATUS, &linked);
	if (!linked)
	{
		glDeleteProgram(program);
		return 0;
	}
	return program;
}

// Positions (3 floats), colours (4) and, when given, normals (3) interleaved into the painter's
// buffer, bound with its vertex array; attributes 0, 1 and 2 read them.
void upload(GLuint vao, GLuint buffer, const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector4d>& colours,
	const std::vector<Eigen::Vector3d>* normals)
{
	// Without normals a vertex takes 7 floats, a stride of 28 bytes; with them it takes 10, or 40
	// bytes. Colours start at byte 12, after the position, and normals at byte 28, after the
	// colour.
	const int floats = normals ? 10 : 7;
	std::vector<float> data;
	data.reserve(positions.size() * static_cast<std::size_t>(floats));
	// Colours and normals are read at the position's index, so the callers check first that the
	// lists have equal lengths.
	for (std::size_t i = 0; i < positions.size(); ++i)
	{
		for (int c = 0; c < 3; ++c)
			data.push_back(static_cast<float>(positions[i][c]));
		for (int c = 0; c < 4; ++c)
			data.push_back(static_cast<float>(colours[i][c]));
		if (normals)
			for (int c = 0; c < 3; ++c)
				data.push_back(static_cast<float>((*normals)[i][c]));
	}
	// The vertex array must be bound before the attribute calls, which record into it, and the
	// buffer before the pointer calls, which capture whatever is bound to GL_ARRAY_BUFFER. Both
	// stay bound on return for the caller's draw call.
	glBindVertexArray(vao);
	glBindBuffer(GL_ARRAY_BUFFER, buffer);
	glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(), GL_STREAM_DRAW);
	const GLsizei stride = floats * static_cast<GLsizei>(sizeof(float));
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(3 * sizeof(float)));
	if (normals)
	{
		glEnableVertexAttribArray(2);
		glVertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(7 * sizeof(float)));
	}
	else
		glDisableVertexAttribArray(2);
}

void setMatrix(GLuint program, const Eigen::Matrix4d& viewProjection)
{
	// glUniform calls write to the current program, so it is selected first. It stays current on
	// return, and create relies on that to set further uniforms.
	glUseProgram(program);
	const Eigen::Matrix4f m = viewProjection.cast<float>();
	glUniformMatrix4fv(glGetUniformLocation(program, "viewProjection"), 1, GL_FALSE, m.data());
}

}

std::unique_ptr<Painter> Painter::create(const Eigen::Matrix4d& viewProjection)
{
	if (!Context::current())
		return nullptr;
	std::unique_ptr<Painter> painter(new Painter);
	painter->m_program = link(vertexSource, fragmentSource);
	painter->m_litProgram = link(litVertexSource, litFragmentSource);
	painter->m_greyProgram = link(greyVertexSource, greyFragmentSource);
	// Returning here destroys the painter, whose destructor deletes whichever programs did link;
	// the buffer and vertex array names are still 0 then and are skipped.
	if (!painter->m_program || !painter->m_litProgram || !painter->m_greyProgram)
		return nullptr;
	glGenVertexArrays(1, &painter->m_vao);
	glGenBuffers(1, &painter->m_buffer);
	// Clip-space depth grows away from the viewer: the direction of decreasing depth, taken back
	// to the world, points towards the viewer (the cameras are orthographic, so it is one).
	const Eigen::Vector3d towards = (viewProjection.inverse() * Eigen::Vector4d(0.0, 0.0, -1.0, 0.0)).head<3>();
	// A matrix without an inverse can give non-finite values, and the default +Z direction then
	// stays. Normalizing removes any scale: a matrix that only doubles z gives (0, 0, -0.5),
	// stored as (0, 0, -1).
	if (towards.allFinite() && towards.norm() > 0.0)
		painter->m_towardsViewer = towards.normalized();
	setMatrix(painter->m_litProgram, viewProjection);
	const Eigen::Vector3f t = painter->m_towardsViewer.cast<float>();
	glUniform3f(glGetUniformLocation(painter->m_litProgram, "towardsViewer"), t.x(), t.y(), t.z());
	glUniform3f(glGetUniformLocation(painter->m_litProgram, "light"), ambientLight, diffuseLight, specularLight);
	setMatrix(painter->m_greyProgram, viewProjection);
	// The sampler reads texture unit 0, the unit drawGrey activates before it binds its texture.
	glUniform1i(glGetUniformLocation(painter->m_greyProgram, "values"), 0);
	setMatrix(painter->m_program, viewProjection);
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
	if (m_litProgram)
		glDeleteProgram(m_litProgram);
	if (m_greyProgram)
		glDeleteProgram(m_greyProgram);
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
	glUseProgram(m_program);
	upload(m_vao, m_buffer, positions, colours, nullptr);
	// GL rejects a line width or point size of zero or less, so smaller sizes are raised to 1.
	const float s = std::max(size, 1.0f);
	if (primitive == Primitive::Lines)
		glLineWidth(s);
	else if (primitive == Primitive::Points)
		glPointSize(s);
	glDrawArrays(mode(primitive), 0, static_cast<GLsizei>(positions.size()));
	glBindVertexArray(0);
}

void Painter::drawLit(const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector3d>& normals,
	const std::vector<Eigen::Vector4d>& colours, const Material& front, const Material& back, bool cornerColours) const
{
	if (positions.empty() || colours.size() != positions.size() || normals.size() != positions.size())
		return;
	glUseProgram(m_litProgram);
	// Element 0 holds the front and element 1 the back, matching the index the shader derives from
	// the sign of the facing. The six floats are read as two vec3 values.
	const auto setSides = [this](const char* name, const Eigen::Vector3f& f, const Eigen::Vector3f& b) {
		const float values[6] = {f.x(), f.y(), f.z(), b.x(), b.y(), b.z()};
		glUniform3fv(glGetUniformLocation(m_litProgram, name), 2, values);
	};
	setSides("ambient", front.ambient, back.ambient);
	setSides("diffuse", front.diffuse, back.diffuse);
	setSides("specular", front.specular, back.specular);
	const float shininess[2] = {front.shininess, back.shininess};
	glUniform1fv(glGetUniformLocation(m_litProgram, "shininess"), 2, shininess);
	glUniform1i(glGetUniformLocation(m_litProgram, "cornerColours"), cornerColours ? 1 : 0);
	upload(m_vao, m_buffer, positions, colours, &normals);
	glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(positions.size()));
	glBindVertexArray(0);
}

void Painter::drawGrey(const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector2f>& texCoords, unsigned texture) const
{
	if (positions.empty() || texCoords.size() != positions.size() || !texture)
		return;
	std::vector<float> data;
	data.reserve(positions.size() * 5);
	for (std::size_t i = 0; i < positions.size(); ++i)
	{
		for (int c = 0; c < 3; ++c)
			data.push_back(static_cast<float>(positions[i][c]));
		data.push_back(texCoords[i].x());
		data.push_back(texCoords[i].y());
	}
	glUseProgram(m_greyProgram);
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
	glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(), GL_STREAM_DRAW);
	const GLsizei stride = 5 * static_cast<GLsizei>(sizeof(float));
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
	// The shared vertex array may still have colours and normals enabled from an earlier draw,
	// with offsets that do not fit this layout. For one triangle this buffer holds 60 bytes, while
	// the old colour attribute, at a stride of 28, would read up to byte 84.
	glDisableVertexAttribArray(1);
	glDisableVertexAttribArray(2);
	glEnableVertexAttribArray(3);
	glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(3 * sizeof(float)));
	glActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, texture);
	glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(positions.size()));
	glBindTexture(GL_TEXTURE_2D, 0);
	// upload does not touch attribute 3, so if it stayed enabled, later coloured or lit draws
	// would keep fetching it from the buffer with this layout.
	glDisableVertexAttribArray(3);
	glBindVertexArray(0);
}

}
