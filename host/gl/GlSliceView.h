// A 2-D view of one plane (kind 2), seen along the plane's normal; objects are clipped to a thin
// slab around it. Under the objects it draws the images its slice lists, each image set's
// current image sampled along the plane, in grey with its display options' window and level:
// each picture pixel shows the image pixel whose cell holds the point of the plane at the
// pixel's centre, however the image's lattice is turned or spaced, so that a slice shows the
// same area whatever the turn. The greys go to the GPU as a texture of the picture's pixels the
// images cover, so that drawing takes memory of about the picture's own size. A slice of
// 2-D data (slice flag false) shows content lying in the plane: meshes are drawn whole there, not
// cut.
#pragma once

#include "host/gl/GlSlice.h"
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

	GlSlice& slice() { return m_slice; }
	const GlSlice& slice() const { return m_slice; }

	// Frames the visible objects and the listed images.
	Eigen::Matrix4d viewProjection(int width, int height) const override;

protected:
	void drawBackground() override;

private:
	Eigen::Vector3d m_origin = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_normal = Eigen::Vector3d::UnitZ();
	GlSlice m_slice;
};

}
