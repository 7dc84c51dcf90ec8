// A 2-D view of one plane (kind 2), seen along the plane's normal; objects are clipped to a thin
// slab around it.
#pragma once

#include "host/gl/GlView.h"

namespace Talvenor {

class GlSliceView : public GlView
{
public:
	GlSliceView();
	~GlSliceView() override;

	// The plane through `origin` with the normal (made unit length; a zero normal is refused).
	bool setSlicePlane(const Eigen::Vector3d& origin, const Eigen::Vector3d& normal);
	const Eigen::Vector3d& sliceOrigin() const { return m_origin; }
	const Eigen::Vector3d& sliceNormal() const { return m_normal; }

	Eigen::Matrix4d viewProjection(int width, int height) const override;

private:
	Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_normal = Eigen::Vector3d::UnitZ();
};

}
