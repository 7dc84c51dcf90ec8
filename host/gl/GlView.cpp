/*
 * Renders a view's objects into an offscreen framebuffer, reads the pixels back as a picture and
 * writes pictures as PNG files. A render first fixes the camera, then publishes it with the
 * painter in m_state, lets the view draw its background and the objects in list order, and takes
 * the painter away again. Objects are referred to by plain pointers, so each must be removed from
 * the view before it is deleted.
 */
#include "host/gl/GlView.h"

#include "host/core/Log.h"
#include "host/core/ReplaceFile.h"
#include "host/gl/Camera.h"
#include "host/gl/Context.h"
#include "host/gl/GlObject.h"
#include "host/gl/Painter.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <png.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace Talvenor {

namespace {

// The box of the visible objects, or a unit box around the origin.
Geometry::AlignedBox sceneBox(const std::vector<GlObject*>& objects)
{
	// Hidden objects do not influence the framing. The fallback box gives the camera something to
	// frame when nothing is visible or the visible objects have empty bounds.
	Geometry::AlignedBox box;
	for (const GlObject* object : objects)
		if (object->visible())
			box.addBox(object->bounds());
	if (box.isEmpty())
		box = Geometry::AlignedBox(Eigen::Vector3d::Constant(-1.0), Eigen::Vector3d::Constant(1.0));
	return box;
}

}

std::uint32_t GlPicture::pixel(int x, int y) const
{
	if (x < 0 || y < 0 || x >= width || y >= height || rgba.empty())
		return 0;
	const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
	// Red lands in the highest byte and alpha in the lowest: opaque red (255, 0, 0, 255) gives
	// 0xFF0000FF.
	return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

namespace {

// Writes the picture into the open file; false on an error of libpng, a failed write among
// them, with the system's reason of a failed write in `error`.
bool writePng(FILE* file, const GlPicture& picture, int& error)
{
	// libpng's own handlers print to standard error; a failure is reported by the caller, with
	// the system's reason.
	const auto quietError = [](png_structp failed, png_const_charp) { png_longjmp(failed, 1); };
	const auto quietWarning = [](png_structp, png_const_charp) {};
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
	png_infop info = png ? png_create_info_struct(png) : nullptr;
	bool ok = png && info;
	// Cleared so that an error left by earlier calls is not taken for the reason of a failed
	// write.
	errno = 0;
	// An error in any libpng call below jumps back here with the value 1, which leads to the else
	// branch.
	if (ok && setjmp(png_jmpbuf(png)) == 0)
	{
		png_init_io(png, file);
		png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
			PNG_FILTER_TYPE_DEFAULT);
		png_write_info(png, info);
		for (int y = 0; y < picture.height; ++y)
			png_write_row(png, &picture.rgba[static_cast<std::size_t>(y) * picture.width * 4]);
		png_write_end(png, nullptr);
	}
	else
		ok = false;
	// Taken before the libpng structures are freed, as freeing could change errno. It stays 0 when
	// the stream has no error, which tells a refusal by libpng from a failed write.
	error = std::ferror(file) ? errno : 0;
	png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
	return ok;
}

}

bool GlPicture::savePng(const std::string& fileName, std::string* error) const
{
	const auto failed = [&](const std::string& reason) {
		Log::error("GL", "Cannot write the picture '" + fileName + "': " + reason);
		if (error)
			*error = reason;
		return false;
	};
	if (isEmpty())
		return failed("the picture is empty");
	// The picture goes to a file beside the target, which replaces the target once complete: a
	// write that fails half-way (a full disk, a file size limit) leaves the old picture as it was.
	ReplaceFile replace(fileName);
	std::FILE* file = replace.open() ? replace.stream() : nullptr;
	if (!file)
		return failed(replace.error());
	int writeError = 0;
	if (!writePng(file, *this, writeError))
	{
		replace.fail(writeError != 0 ? std::strerror(writeError) : "the picture cannot be encoded");
		return failed(replace.error());
	}
	if (!replace.commit())
		return failed(replace.error());
	return true;
}

GlView::GlView(int kind)
	: m_kind(kind)
{
}

GlView::~GlView() = default;

void GlView::addObject(GlObject* object)
{
	// Null and repeated objects are ignored, so an object is drawn once per frame and one removal
	// is enough.
	if (object && !hasObject(object))
		m_objects.push_back(object);
}

void GlView::removeObject(const GlObject* object)
{
	std::erase(m_objects, object);
}

bool GlView::hasObject(const GlObject* object) const
{
	return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
}

Eigen::Matrix4d GlView::viewProjection(int width, int height) const
{
	const Geometry::AlignedBox box = sceneBox(m_objects);
	// The lower bound keeps the projection from collapsing when the box is a single point.
	const double radius = std::max(box.extent().norm() * 0.5, 1e-6);
	const double aspect = height > 0 ? double(width) / height : 1.0;
	const Eigen::Matrix4d view = GL::lookAlong(box.center(), Eigen::Vector3d(-0.5, 1.0, -0.6), Eigen::Vector3d::UnitZ());
	const double half = radius * 1.1;
	// The shorter side of the picture gets the half extent and the longer side grows with the
	// aspect. At 200 by 100 the aspect is 2, giving 2 * half across and half upwards; at 100 by
	// 200 it is 0.5, giving half across and 2 * half upwards.
	return GL::orthographic(half * std::max(aspect, 1.0), half / std::min(aspect, 1.0), radius * 1.5) * view;
}

GlPicture GlView::render(int width, int height)
{
	if (width <= 0 || height <= 0)
		return {};
	if (!GL::Context::current())
	{
		// The exchange lets one caller log, even when several threads get here at once.
		static std::atomic<bool> logged{false};
		if (!logged.exchange(true))
			Log::error("GL", "No GL context is current on this thread: views draw nothing");
		return {};
	}
	const Eigen::Matrix4d vp = viewProjection(width, height);
	auto painter = GL::Painter::create(vp);
	if (!painter)
		return {};

	GLuint fbo = 0, colour = 0, depth = 0;
	glGenFramebuffers(1, &fbo);
	glBindFramebuffer(GL_FRAMEBUFFER, fbo);
	glGenRenderbuffers(1, &colour);
	glBindRenderbuffer(GL_RENDERBUFFER, colour);
	glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
	glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
	glGenRenderbuffers(1, &depth);
	glBindRenderbuffer(GL_RENDERBUFFER, depth);
	glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
	glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);

	GlPicture picture;
	// With an incomplete framebuffer the drawing is skipped, the buffers below are still deleted,
	// and the picture returned is empty.
	if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
	{
		glViewport(0, 0, width, height);
		glClearColor(float(background[0]), float(background[1]), float(background[2]), float(background[3]));
		glClearDepth(1.0);
		glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
		glEnable(GL_DEPTH_TEST);
		// With "less or equal", something drawn later at the same depth covers what was drawn
		// before it.
		glDepthFunc(GL_LEQUAL);
		glEnable(GL_BLEND);
		glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

		// Set before any drawing, because the background and the objects read the camera, size and
		// painter from the view's state.
		m_state.viewProjection = vp;
		m_state.width = width;
		m_state.height = height;
		m_state.painter = painter.get();
		GLuint drawn = 0;
		glGenQueries(1, &drawn);
		// Begun after the clear and ended after the last object, so the count covers the
		// background images and the objects.
		glBeginQuery(GL_SAMPLES_PASSED, drawn);
		drawBackground();
		// Copied: drawing must not change the list, but an object may be removed by the caller later.
		const std::vector<GlObject*> objects = m_objects;
		for (GlObject* object : objects)
			object->draw(*this);
		glEndQuery(GL_SAMPLES_PASSED);
		// The painter belongs to this call and is destroyed at its end, so the state must not keep
		// the pointer.
		m_state.painter = nullptr;
		GLuint64 samples = 0;
		// Waits until the GPU has finished counting.
		glGetQueryObjectui64v(drawn, GL_QUERY_RESULT, &samples);
		glDeleteQueries(1, &drawn);
		picture.drawnSamples = samples;
		glFinish();

		picture.width = width;
		picture.height = height;
		std::vector<std::uint8_t> raw(static_cast<std::size_t>(width) * height * 4);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
		picture.rgba.resize(raw.size());
		const std::size_t row = static_cast<std::size_t>(width) * 4;
		// GL delivers the lowest row first, while a picture starts at the top. With a height of 3,
		// picture row 0 comes from raw row 2.
		for (int y = 0; y < height; ++y)
			std::copy_n(&raw[(height - 1 - y) * row], row, &picture.rgba[y * row]);
		glDisable(GL_BLEND);
		glDisable(GL_DEPTH_TEST);
	}
	glBindFramebuffer(GL_FRAMEBUFFER, 0);
	glDeleteRenderbuffers(1, &depth);
	glDeleteRenderbuffers(1, &colour);
	glDeleteFramebuffers(1, &fbo);
	return picture;
}

}
