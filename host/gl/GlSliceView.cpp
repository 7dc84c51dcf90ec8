#include "host/gl/GlSliceView.h"

#include "host/gl/Camera.h"
#include "host/gl/GlObject.h"
#include "host/gl/Painter.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/glcorearb.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Talvenor {

namespace {

// The cut of an image by the plane: the pixels whose centres lie within half a pixel of the plane,
// each a square in the plane (its sides along the pixel's, seen along the normal), grey by the
// options' ramp of channel 0. They are kept as runs, pixels next to one another in a row of the
// image, in drawing order; a run's values follow the previous run's in `values`. Runs are at
// most `longest` pixels long, so that each fits a row of a texture.
struct Run
{
	Eigen::Vector3d first;	 // the centre of its first pixel, moved into the plane
	Eigen::Vector3d along;	 // from one pixel centre to the next
	Eigen::Vector3d du, dv;	 // half a pixel along the row and across it
	int length = 0;
};

void appendImageCut(const SharedImage& image, const DisplayOptions2d& options, const Eigen::Vector4d& plane, int longest,
	std::vector<Run>& runs, std::vector<float>& values)
{
	const MemImage* mem = image.mem();
	if (!mem)
		return;
	const ImageDescriptor& d = image.descriptor();
	if (!d.isValid())
		return;
	const Eigen::Matrix4d toWorld = image.matrixToWorld() * d.pixelToImageMatrix();
	if (!toWorld.allFinite())
		return;
	const Eigen::Vector3d normal = plane.head<3>();
	const Eigen::Matrix3d axes = toWorld.topLeftCorner<3, 3>();
	// The pixel axis most along the normal is cut; the other two span the squares.
	int cut = 0;
	for (int a = 1; a < 3; ++a)
		if (std::abs(axes.col(a).normalized().dot(normal)) > std::abs(axes.col(cut).normalized().dot(normal)))
			cut = a;
	const int u = (cut + 1) % 3, v = (cut + 2) % 3;
	const double halfThickness = std::max(std::abs(axes.col(cut).dot(normal)) * 0.5, 1e-9);
	const Eigen::Vector3d du = axes.col(u) * 0.5, dv = axes.col(v) * 0.5;
	// The distance to the plane changes by step[i] per pixel along axis i: layers across the cut
	// axis that the plane does not reach are skipped whole.
	const Eigen::Vector3d step = axes.transpose() * normal;
	const double origin = normal.dot(toWorld.topRightCorner<3, 1>()) + plane[3];
	const Eigen::Vector3i size = d.dimensions();
	const double spanU = step[u] * (size[u] - 1), spanV = step[v] * (size[v] - 1);
	const Eigen::Vector3d along = axes.col(u) - normal * step[u];
	for (int t = 0; t < size[cut]; ++t)
	{
		const double base = origin + step[cut] * t;
		if (base + std::min(0.0, spanU) + std::min(0.0, spanV) > halfThickness
			|| base + std::max(0.0, spanU) + std::max(0.0, spanV) < -halfThickness)
			continue;
		Eigen::Vector3i p;
		p[cut] = t;
		for (p[v] = 0; p[v] < size[v]; ++p[v])
		{
			Run* open = nullptr;
			for (p[u] = 0; p[u] < size[u]; ++p[u])
			{
				const Eigen::Vector3d centre = (toWorld * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0)).head<3>();
				const double distance = normal.dot(centre) + plane[3];
				if (std::abs(distance) > halfThickness)
				{
					open = nullptr;
					continue;
				}
				if (!open || open->length >= longest)
				{
					open = &runs.emplace_back();
					open->first = centre - normal * distance;
					open->along = along;
					open->du = du;
					open->dv = dv;
				}
				++open->length;
				values.push_back(static_cast<float>(options.grey(mem->element(d.index(p.x(), p.y(), p.z(), 0)) / d.scale - d.shift)));
			}
		}
	}
}

// Draws the runs as quads in the plane textured with their values, packed into textures of rows
// of `width` texels, each at most `largest` rows high: the squares of the pixels, in the order of
// the runs, with the pixels' greys.
void drawRuns(const GL::Painter& painter, const Eigen::Vector4d& plane, const std::vector<Run>& runs, const std::vector<float>& values,
	int width, int largest)
{
	const Eigen::Vector3d normal = plane.head<3>();
	const double planeOffset = plane[3];
	std::size_t next = 0, offset = 0;
	while (next < runs.size())
	{
		// The runs that fit this texture, each in one row of it, left to right.
		struct Place
		{
			int x, y;
		};
		std::vector<Place> places;
		int x = 0, y = 0;
		const std::size_t begin = next;
		for (; next < runs.size(); ++next)
		{
			if (x + runs[next].length > width)
			{
				x = 0;
				++y;
			}
			if (y >= largest)
				break;
			places.push_back({x, y});
			x += runs[next].length;
		}
		const int height = y + (x > 0 ? 1 : 0);
		std::vector<float> texels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), -1.0f);
		std::vector<Eigen::Vector3d> positions;
		std::vector<Eigen::Vector2f> texCoords;
		positions.reserve((next - begin) * 6);
		texCoords.reserve((next - begin) * 6);
		for (std::size_t i = begin; i < next; ++i)
		{
			const Run& run = runs[i];
			const Place& place = places[i - begin];
			std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(offset), run.length,
				texels.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(place.y) * width + place.x));
			offset += static_cast<std::size_t>(run.length);
			// The corners moved into the plane too: seen along the normal the quad is the same,
			// and the thin slab the view keeps around the plane holds all of it.
			const Eigen::Vector3d last = run.first + run.along * (run.length - 1);
			Eigen::Vector3d corners[4] = {run.first - run.du - run.dv, last + run.du - run.dv, last + run.du + run.dv, run.first - run.du + run.dv};
			for (Eigen::Vector3d& corner : corners)
				corner -= normal * (normal.dot(corner) + planeOffset);
			const float left = float(place.x) / width, right = float(place.x + run.length) / width;
			const float bottom = float(place.y) / height, top = float(place.y + 1) / height;
			const Eigen::Vector2f coords[4] = {{left, bottom}, {right, bottom}, {right, top}, {left, top}};
			for (int c : {0, 1, 2, 0, 2, 3})
			{
				positions.push_back(corners[c]);
				texCoords.push_back(coords[c]);
			}
		}
		GLuint texture = 0;
		glGenTextures(1, &texture);
		glBindTexture(GL_TEXTURE_2D, texture);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
		glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, width, height, 0, GL_RED, GL_FLOAT, texels.data());
		glBindTexture(GL_TEXTURE_2D, 0);
		texels = {};
		painter.drawGrey(positions, texCoords, texture);
		glDeleteTextures(1, &texture);
	}
}

}

GlSliceView::GlSliceView()
	: GlView(2)
{
	m_state.slicePlane = Eigen::Vector4d(0.0, 0.0, 1.0, 0.0);
	m_state.slice = &m_slice;
}

GlSliceView::~GlSliceView() = default;

bool GlSliceView::setSlicePlane(const Eigen::Vector3d& origin, const Eigen::Vector3d& normal)
{
	const double length = normal.norm();
	if (!(length > 0.0) || !std::isfinite(length) || !origin.allFinite())
		return false;
	m_origin = origin;
	m_normal = normal / length;
	m_state.slicePlane << m_normal, -m_normal.dot(m_origin);
	return true;
}

Eigen::Matrix4d GlSliceView::viewProjection(int width, int height) const
{
	Geometry::AlignedBox box;
	for (const GlObject* object : objects())
		if (object->visible())
			box.addBox(object->bounds());
	for (const auto& [data, options] : m_slice.data())
		if (data)
			box.addBox(data->bounds());
	if (box.isEmpty())
		box = Geometry::AlignedBox(m_origin - Eigen::Vector3d::Constant(1.0), m_origin + Eigen::Vector3d::Constant(1.0));
	const double radius = std::max(box.extent().norm() * 0.5, 1e-6);
	// The box centre moved into the plane, so that the slab stays around the slice.
	const Eigen::Vector3d center = box.center() - m_normal * m_normal.dot(box.center() - m_origin);
	const double aspect = height > 0 ? double(width) / height : 1.0;
	const double half = radius * 1.1;
	// Only a thin slab around the plane is kept: contours in the plane, points near it.
	const double slab = std::max(radius * 0.01, 1e-6);
	return GL::orthographic(half * std::max(aspect, 1.0), half / std::min(aspect, 1.0), slab)
		* GL::lookAlong(center, -m_normal, Eigen::Vector3d::UnitY());
}

void GlSliceView::drawBackground()
{
	if (!m_state.painter)
		return;
	GLint largest = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
	largest = std::max(largest, 64);
	std::vector<Run> runs;
	std::vector<float> values;
	for (const auto& [data, options] : m_slice.data())
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		const SharedImage* image = set && !set->empty() ? set->get(-1) : nullptr;
		if (!image)
			continue;
		const DisplayOptions2d defaults;
		appendImageCut(*image, options ? *options : defaults, m_state.slicePlane, largest, runs, values);
	}
	if (runs.empty())
		return;
	// Textures about as wide as high, and at least as wide as the longest run.
	int longest = 0;
	for (const Run& run : runs)
		longest = std::max(longest, run.length);
	const int width = std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(values.size())))), longest, largest);
	// Images lie under the objects: they write no depth, so contours in the plane stay on top.
	glDepthMask(GL_FALSE);
	drawRuns(*m_state.painter, m_state.slicePlane, runs, values, width, largest);
	glDepthMask(GL_TRUE);
}

}
