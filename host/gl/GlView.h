// A view drawing GL objects it refers to, in the order they were added, offscreen. The camera
// frames the world box of the visible objects; kinds: 1 volume view (oblique look), 2 slice
// view (the slice plane, seen along its normal).
#pragma once

#include "host/gl/ViewState.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Talvenor {

class GlObject;

// RGBA, 8 bits per channel, rows from the top.
struct GlPicture
{
	int width = 0;
	int height = 0;
	std::vector<std::uint8_t> rgba;
	// The samples that the view's objects and images drew (those that passed the depth test),
	// counted by the GPU: 0 when nothing reached the picture, which then shows the background
	// alone, whatever its colours.
	std::uint64_t drawnSamples = 0;

	bool isEmpty() const { return rgba.empty(); }
	// The pixel at (x, y) from the top-left corner; zero outside.
	std::uint32_t pixel(int x, int y) const;
	// Writes a PNG file, replacing the file whole or not at all (see ReplaceFile); false when the
	// picture is empty or the file cannot be written, logged (level 4, "GL") with the reason, which
	// also goes to `error` when given.
	bool savePng(const std::string& fileName, std::string* error = nullptr) const;
};

class GlView
{
public:
	explicit GlView(int kind);
	virtual ~GlView();
	GlView(const GlView&) = delete;
	GlView& operator=(const GlView&) = delete;

	int kind() const { return m_kind; }

	// A view refers to an object at most once; adding it again changes nothing.
	void addObject(GlObject* object);
	void removeObject(const GlObject* object);
	bool hasObject(const GlObject* object) const;
	const std::vector<GlObject*>& objects() const { return m_objects; }

	// The camera and painter of the frame being rendered; outside a render the painter is null.
	const GL::ViewState& viewState() const { return m_state; }

	// World to clip coordinates for a picture of this size, framing the visible objects.
	virtual Eigen::Matrix4d viewProjection(int width, int height) const;

	// Draws every object into an offscreen framebuffer on the context current on this thread.
	// Without one nothing is drawn and an empty picture is returned; logged once per process.
	GlPicture render(int width, int height);

	Eigen::Vector4d background = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);

protected:
	// Extra drawing of a view before its objects (slice views draw their images).
	virtual void drawBackground() {}
	GL::ViewState m_state;

private:
	int m_kind;
	std::vector<GlObject*> m_objects;
};

}
