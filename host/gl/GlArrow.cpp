/*
 * Draws an arrow as one batch of line segments, in which each two consecutive points form a
 * segment: first the shaft, then the barbs.
 */
#include "host/gl/GlArrow.h"

#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

namespace Talvenor {

GlArrow::GlArrow() = default;
GlArrow::~GlArrow() = default;

void GlArrow::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !state.painter || points().size() < 2)
		return;
	const Eigen::Vector3d& from = points()[0];
	const Eigen::Vector3d& to = points()[1];
	std::vector<Eigen::Vector3d> lines = {from, to};
	const Eigen::Vector3d along = to - from;
	const double length = along.norm();
	// When both points coincide there is no direction to divide out, so the head is left out.
	if (length > 0.0)
	{
		// Four barbs, a fifth of the length, around the shaft.
		const Eigen::Vector3d d = along / length;
		const Eigen::Vector3d side = d.unitOrthogonal();
		const Eigen::Vector3d other = d.cross(side);
		// For a length of 10, a barb ends 2 back from the tip and 0.8 to the side.
		for (const Eigen::Vector3d& s : {side, Eigen::Vector3d(-side), other, Eigen::Vector3d(-other)})
		{
			lines.push_back(to);
			lines.push_back(to - 0.2 * length * d + 0.08 * length * s);
		}
	}
	state.painter->draw(GL::Painter::Primitive::Lines, lines, rgba(), lineWidth());
	if (pointSize() > 0.0f)
		drawPoints(view);
}

}
