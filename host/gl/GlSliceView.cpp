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
#include <limits>
#include <optional>
#include <vector>

namespace Talvenor {

namespace {

// Where the picture's pixels lie on the plane: the point of the plane seen at window
// coordinates (x, y), in pixels from the lower-left corner (pixel centres at half pixels), is
// `at00 + x * perX + y * perY`. The view looks along the normal, so that every point of a pixel's
// line of sight gives the same point of the plane.
struct PlaneOnPicture
{
	Eigen::Vector3d at00, perX, perY;

	PlaneOnPicture(const Eigen::Matrix4d& viewProjection, int width, int height, const Eigen::Vector4d& plane)
	{
		const Eigen::Matrix4d fromClip = viewProjection.inverse();
		const auto onPlane = [&](double x, double y) {
			const Eigen::Vector4d world = fromClip * Eigen::Vector4d(x / width * 2.0 - 1.0, y / height * 2.0 - 1.0, 0.0, 1.0);
			const Eigen::Vector3d point = world.head<3>() / world[3];
			return Eigen::Vector3d(point - plane.head<3>() * (plane.head<3>().dot(point) + plane[3]));
		};
		at00 = onPlane(0.0, 0.0);
		perX = onPlane(1.0, 0.0) - at00;
		perY = onPlane(0.0, 1.0) - at00;
	}

	Eigen::Vector3d operator()(double x, double y) const { return at00 + x * perX + y * perY; }
};

// The picture's pixels, [x0, x1) by [y0, y1) from the lower-left corner.
struct PixelBox
{
	int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

	bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
	int width() const { return x1 - x0; }
	int height() const { return y1 - y0; }
	void add(const PixelBox& other)
	{
		if (other.isEmpty())
			return;
		*this = isEmpty() ? other : PixelBox{std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1), std::max(y1, other.y1)};
	}
};

// One image as the slice samples it: each picture pixel shows the image pixel whose cell holds
// the point of the plane at the pixel's centre, wherever the image's lattice is turned.
struct SampledImage
{
	const MemImage* mem = nullptr;
	const ImageDescriptor* descriptor = nullptr;
	const DisplayOptions2d* options = nullptr;
	Eigen::Matrix4d worldToPixel;  // pixel centres at whole numbers
	PixelBox box;				   // the picture's pixels the image's box covers
};

std::optional<SampledImage> sampled(const SharedImage& image, const DisplayOptions2d& options, const Eigen::Matrix4d& viewProjection,
	int width, int height)
{
	const MemImage* mem = image.mem();
	const ImageDescriptor& d = image.descriptor();
	if (!mem || !d.isValid())
		return std::nullopt;
	const Eigen::Matrix4d pixelToWorld = image.matrixToWorld() * d.pixelToImageMatrix();
	const Eigen::Matrix4d worldToPixel = pixelToWorld.inverse();
	if (!pixelToWorld.allFinite() || !worldToPixel.allFinite())
		return std::nullopt;
	// The picture's pixels the image's box covers, from its corners seen in the picture.
	double low[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
	double high[2] = {-low[0], -low[1]};
	const Eigen::Vector3i size = d.dimensions();
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector4d p(corner & 1 ? size.x() - 0.5 : -0.5, corner & 2 ? size.y() - 0.5 : -0.5, corner & 4 ? size.z() - 0.5 : -0.5, 1.0);
		const Eigen::Vector4d clip = viewProjection * (pixelToWorld * p);
		const double window[2] = {(clip.x() / clip.w() + 1.0) * 0.5 * width, (clip.y() / clip.w() + 1.0) * 0.5 * height};
		for (int a = 0; a < 2; ++a)
		{
			low[a] = std::min(low[a], window[a]);
			high[a] = std::max(high[a], window[a]);
		}
	}
	const auto pixel = [](double window, int limit) { return static_cast<int>(std::clamp(std::floor(window), 0.0, double(limit))); };
	SampledImage result;
	result.mem = mem;
	result.descriptor = &d;
	result.options = &options;
	result.worldToPixel = worldToPixel;
	result.box = {pixel(low[0], width), pixel(low[1], height), pixel(high[0] + 1.0, width), pixel(high[1] + 1.0, height)};
	return result;
}

// Writes the grey of every pixel of `box` that shows the image into `texels` (rows of the box's
// width, from its lower edge); pixels that do not show it keep their value.
void sample(const SampledImage& image, const PlaneOnPicture& plane, const PixelBox& box, std::vector<float>& texels)
{
	const ImageDescriptor& d = *image.descriptor;
	const Eigen::Vector3i size = d.dimensions();
	const Eigen::Matrix3d linear = image.worldToPixel.topLeftCorner<3, 3>();
	const Eigen::Vector3d offset = image.worldToPixel.topRightCorner<3, 1>();
	const Eigen::Vector3d perX = linear * plane.perX;
	for (int y = std::max(box.y0, image.box.y0); y < std::min(box.y1, image.box.y1); ++y)
	{
		const Eigen::Vector3d rowStart = linear * plane(0.5, y + 0.5) + offset;
		float* row = texels.data() + static_cast<std::size_t>(y - box.y0) * box.width();
		for (int x = std::max(box.x0, image.box.x0); x < std::min(box.x1, image.box.x1); ++x)
		{
			const Eigen::Vector3d at = rowStart + perX * x;
			// The cell of pixel i spans [i - 1/2, i + 1/2) along each axis.
			const int i = static_cast<int>(std::floor(at.x() + 0.5)), j = static_cast<int>(std::floor(at.y() + 0.5)),
					  k = static_cast<int>(std::floor(at.z() + 0.5));
			if (i < 0 || j < 0 || k < 0 || i >= size.x() || j >= size.y() || k >= size.z())
				continue;
			row[x - box.x0] = static_cast<float>(image.options->grey(d.storedToValue(image.mem->element(d.index(i, j, k, 0)))));
		}
	}
}

// Draws the texels over the pixels of the tile: a quad in the plane, seen exactly over them, one
// texel a pixel.
void drawTile(const GL::Painter& painter, const PlaneOnPicture& plane, const PixelBox& tile, const std::vector<float>& texels)
{
	GLuint texture = 0;
	glGenTextures(1, &texture);
	glBindTexture(GL_TEXTURE_2D, texture);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, tile.width(), tile.height(), 0, GL_RED, GL_FLOAT, texels.data());
	glBindTexture(GL_TEXTURE_2D, 0);
	const Eigen::Vector3d corners[4] = {plane(tile.x0, tile.y0), plane(tile.x1, tile.y0), plane(tile.x1, tile.y1), plane(tile.x0, tile.y1)};
	const Eigen::Vector2f coords[4] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
	std::vector<Eigen::Vector3d> positions;
	std::vector<Eigen::Vector2f> texCoords;
	for (int c : {0, 1, 2, 0, 2, 3})
	{
		positions.push_back(corners[c]);
		texCoords.push_back(coords[c]);
	}
	painter.drawGrey(positions, texCoords, texture);
	glDeleteTextures(1, &texture);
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
	const int width = m_state.width, height = m_state.height;
	const DisplayOptions2d defaults;
	std::vector<SampledImage> images;
	PixelBox covered;
	for (const auto& [data, options] : m_slice.data())
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		const SharedImage* image = set && !set->empty() ? set->get(-1) : nullptr;
		if (!image)
			continue;
		if (const std::optional<SampledImage> s = sampled(*image, options ? *options : defaults, m_state.viewProjection, width, height))
		{
			covered.add(s->box);
			images.push_back(*s);
		}
	}
	if (covered.isEmpty())
		return;
	const PlaneOnPicture plane(m_state.viewProjection, width, height, m_state.slicePlane);
	GLint largest = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
	largest = std::max(largest, 64);
	// Images lie under the objects: they write no depth, so contours in the plane stay on top.
	glDepthMask(GL_FALSE);
	for (int y0 = covered.y0; y0 < covered.y1; y0 += largest)
		for (int x0 = covered.x0; x0 < covered.x1; x0 += largest)
		{
			const PixelBox tile{x0, y0, std::min(x0 + largest, covered.x1), std::min(y0 + largest, covered.y1)};
			// Later images are drawn over earlier ones; a negative texel shows none.
			std::vector<float> texels(static_cast<std::size_t>(tile.width()) * static_cast<std::size_t>(tile.height()), -1.0f);
			for (const SampledImage& image : images)
				sample(image, plane, tile, texels);
			drawTile(*m_state.painter, plane, tile, texels);
		}
	glDepthMask(GL_TRUE);
}

}
