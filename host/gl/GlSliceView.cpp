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

// The pixels of the image whose centres lie within half a pixel of the plane, each as a square in
// the plane, coloured by the options' grey ramp of channel 0.
void appendImageCut(const SharedImage& image, const DisplayOptions2d& options, const Eigen::Vector4d& plane,
	std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector4d>& colours)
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
	for (int t = 0; t < size[cut]; ++t)
	{
		const double base = origin + step[cut] * t;
		if (base + std::min(0.0, spanU) + std::min(0.0, spanV) > halfThickness
			|| base + std::max(0.0, spanU) + std::max(0.0, spanV) < -halfThickness)
			continue;
		Eigen::Vector3i p;
		p[cut] = t;
		for (p[v] = 0; p[v] < size[v]; ++p[v])
			for (p[u] = 0; p[u] < size[u]; ++p[u])
			{
				const Eigen::Vector3d centre = (toWorld * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0)).head<3>();
				const double distance = normal.dot(centre) + plane[3];
				if (std::abs(distance) > halfThickness)
					continue;
				const Eigen::Vector3d c = centre - normal * distance;
				const double g = options.grey(mem->element(d.index(p.x(), p.y(), p.z(), 0)) / d.scale - d.shift);
				const Eigen::Vector4d colour(g, g, g, 1.0);
				const Eigen::Vector3d corners[4] = {c - du - dv, c + du - dv, c + du + dv, c - du + dv};
				for (int i : {0, 1, 2, 0, 2, 3})
				{
					positions.push_back(corners[i]);
					colours.push_back(colour);
				}
			}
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
	std::vector<Eigen::Vector3d> positions;
	std::vector<Eigen::Vector4d> colours;
	for (const auto& [data, options] : m_slice.data())
	{
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		const SharedImage* image = set && !set->empty() ? set->get(-1) : nullptr;
		if (!image)
			continue;
		const DisplayOptions2d defaults;
		appendImageCut(*image, options ? *options : defaults, m_state.slicePlane, positions, colours);
	}
	if (positions.empty())
		return;
	// Images lie under the objects: they write no depth, so contours in the plane stay on top.
	glDepthMask(GL_FALSE);
	m_state.painter->draw(GL::Painter::Primitive::Triangles, positions, colours);
	glDepthMask(GL_TRUE);
}

}
