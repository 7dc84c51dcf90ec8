#include "host/gl/GlPoint.h"

namespace Talvenor {

// Starts with one point at the origin, so bounds and draw have a point before setPoint is called.
GlPoint::GlPoint()
{
	setPoint(Eigen::Vector3d::Zero());
}

GlPoint::~GlPoint() = default;

void GlPoint::draw(const GlView& view)
{
	if (visible())
		drawPoints(view);
}

}
