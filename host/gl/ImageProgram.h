// A program that computes an image: a fragment shader from the resource system runs once per
// texel of a 3-D texture. One full-screen triangle is drawn per slice into a framebuffer holding
// that slice; the fragment shader receives the texel centre's texture coordinate as
// `in vec3 v_texCoord` ((i + 0.5) / n per axis) and writes `layout(location = 0) out vec4`.
// The shader text starts with a #version line; the defines go on the line after it.
#pragma once

#include "host/gl/Program.h"

#include "host/core/AlignedBox.h"

#include <string>

namespace Talvenor::GL {

class Texture;

class ImageProgram : public Program
{
public:
	// resource: a resource path ("<repository>/<name>"). The unnamed flag is accepted and not
	// used. Texture-coordinate mode 0 (texel centres in [0, 1]) is the only mode. Compile mode 2
	// compiles on first use, which needs no context at construction; other modes compile at once
	// when a context is current.
	ImageProgram(std::string resource, std::string defines, bool unused = false, int texCoordMode = 0, int compileMode = 2);

	const std::string& resource() const { return m_resource; }
	const std::string& defines() const { return m_defines; }

	// Fetches, compiles and links the shader on the current context the first time; later calls
	// answer the first result. False (log() says why) without a context, without the resource or
	// when the driver refuses it.
	bool link();
	bool isLinked() const { return id() != 0 && m_linked; }
	const std::string& log() const { return m_log; }

	// Runs the program over the texture (a float texture of 1, 2 or 4 components) within the
	// region, in texel indices (inclusive; an empty box: the whole texture). The caller has set
	// the program's uniforms and buffers. False when the program is not linked, the texture
	// cannot be a render target, or GL reports an error.
	bool compute(Texture& texture, const Geometry::AlignedBox& region);

	// The resource's text with the defines (and a line end) after its first line; false when the
	// resource does not resolve.
	static bool source(const std::string& resource, const std::string& defines, std::string& text);

private:
	std::string m_resource;
	std::string m_defines;
	std::string m_log;
	bool m_attempted = false;
	bool m_linked = false;
};

}
