/*
 * Builds a fragment program from a resource and runs it over a float texture, slice by slice, with
 * one triangle per slice. The source gets its defines, link() compiles it at most once, and
 * compute() then draws into the texture's layers. compute() does not link by itself, so link()
 * must have succeeded before.
 */
#include "host/gl/ImageProgram.h"

#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/gl/Texture.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>

namespace Talvenor::GL {

namespace {

// One triangle covering the viewport; the slice's texture coordinate comes from a uniform.
const char* const vertexShader = R"(#version 450
uniform float u_sliceCoordinate;
out vec3 v_texCoord;
void main()
{
	vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
	gl_Position = vec4(corner, 0.0, 1.0);
	v_texCoord = vec3(0.5 * (corner + 1.0), u_sliceCoordinate);
}
)";

}

ImageProgram::ImageProgram(std::string resource, std::string defines, bool, int, int compileMode)
	: m_resource(std::move(resource))
	, m_defines(std::move(defines))
{
	// In mode 2, or without a context, linking is left to a later call of link().
	if (compileMode != 2 && Context::current())
		link();
}

bool ImageProgram::source(const std::string& resource, const std::string& defines, std::string& text)
{
	const auto bytes = Resource::query(resource);
	if (!bytes)
		return false;
	text = bytes->toString();
	if (defines.empty())
		return true;
	// GLSL wants #version before other code, so the defines go in as the second line. A text of
	// one line without a line end is given one first.
	const std::size_t lineEnd = text.find('\n');
	const std::size_t at = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
	if (lineEnd == std::string::npos)
		text += '\n';
	text.insert(at, defines + "\n");
	return true;
}

bool ImageProgram::link()
{
	if (m_attempted)
		return m_linked;
	// A missing context is not recorded as an attempt, so a later call with a context can still
	// link. A missing resource or a refused shader is final.
	if (!Context::current())
	{
		m_log = "no OpenGL context on this thread";
		return false;
	}
	m_attempted = true;
	std::string fragment;
	if (!source(m_resource, m_defines, fragment))
	{
		m_log = "resource '" + m_resource + "' not found";
		return false;
	}
	m_linked = Program::link({{GL_VERTEX_SHADER, vertexShader}, {GL_FRAGMENT_SHADER, fragment}}, m_log);
	return m_linked;
}

bool ImageProgram::compute(Texture& texture, const Geometry::AlignedBox& region)
{
	if (!isLinked() || !Context::current() || texture.pixelType() != PixelFloat)
		return false;
	// Clears errors left by earlier calls, so that the check at the end reports those raised here.
	while (glGetError() != GL_NO_ERROR)
	{
	}
	int low[3] = {0, 0, 0};
	int high[3] = {texture.width() - 1, texture.height() - 1, texture.depth() - 1};
	if (!region.isEmpty())
		for (int a = 0; a < 3; ++a)
		{
			// Rounding inwards keeps the texels lying inside the region: 1.2 to 3.7 gives texels 2
			// to 3. If none is left on an axis there is nothing to compute, which counts as
			// success.
			low[a] = std::max(low[a], static_cast<int>(std::ceil(region.min()[a])));
			high[a] = std::min(high[a], static_cast<int>(std::floor(region.max()[a])));
			if (low[a] > high[a])
				return true;
		}

	GLuint framebuffer = 0, vertexArray = 0;
	glCreateFramebuffers(1, &framebuffer);
	glCreateVertexArrays(1, &vertexArray);
	glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
	glBindVertexArray(vertexArray);
	glDisable(GL_BLEND);
	glDisable(GL_DEPTH_TEST);
	glDisable(GL_CULL_FACE);
	glViewport(0, 0, texture.width(), texture.height());
	glEnable(GL_SCISSOR_TEST);
	// The viewport spans the whole slice, so texture coordinates do not depend on the region; the
	// scissor alone limits which texels are written. Both bounds are inclusive, hence the + 1.
	glScissor(low[0], low[1], high[0] - low[0] + 1, high[1] - low[1] + 1);
	glUseProgram(id());
	bool ok = true;
	for (int z = low[2]; z <= high[2] && ok; ++z)
	{
		glNamedFramebufferTextureLayer(framebuffer, GL_COLOR_ATTACHMENT0, texture.id(), 0, z);
		if (glCheckNamedFramebufferStatus(framebuffer, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
		{
			ok = false;
			break;
		}
		// The centre of the slice: with a depth of 4, slice 0 gets 0.125.
		setArgument("u_sliceCoordinate", static_cast<float>((z + 0.5) / texture.depth()));
		glDrawArrays(GL_TRIANGLES, 0, 3);
	}
	glDisable(GL_SCISSOR_TEST);
	glBindVertexArray(0);
	glBindFramebuffer(GL_FRAMEBUFFER, 0);
	glDeleteVertexArrays(1, &vertexArray);
	glDeleteFramebuffers(1, &framebuffer);
	return ok && glGetError() == GL_NO_ERROR;
}

}
