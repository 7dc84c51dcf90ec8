#include "host/gl/GlSliceView.h"

#include "host/gl/Camera.h"
#include "host/gl/GlObject.h"

#include <algorithm>

namespace Talvenor {

GlSliceView::GlSliceView()
	: GlView(2)
{
	m_state.slicePlane = Eigen::Vector4d(0.0, 0.0, 1.0, 0.0);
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

}
