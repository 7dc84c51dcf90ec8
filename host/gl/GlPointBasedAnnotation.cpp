/*
 * Draws a list of world points in one colour, either as point primitives or as crosses built from
 * line pairs, and derives pixel scales from the view-projection matrix. Derived classes call
 * drawPoints from their own draw, which has to test visibility first, as drawPoints does not.
 */
#include "host/gl/GlPointBasedAnnotation.h"

#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

namespace Talvenor {

GlPointBasedAnnotation::GlPointBasedAnnotation() = default;
GlPointBasedAnnotation::~GlPointBasedAnnotation() = default;

Geometry::AlignedBox GlPointBasedAnnotation::bounds() const
{
	Geometry::AlignedBox box;
	for (const Eigen::Vector3d& p : m_points)
		box.addPoint(p);
	return box;
}

void GlPointBasedAnnotation::drawPoints(const GlView& view) const
{
	const GL::ViewState& state = view.viewState();
	if (!state.painter || m_points.empty())
		return;
	if (!m_crosses)
	{
		state.painter->draw(GL::Painter::Primitive::Points, m_points, rgba(), m_pointSize);
		return;
	}
	// Crosses along the picture's axes, pointSize pixels wide.
	const Eigen::Vector3d right = state.viewProjection.block<1, 3>(0, 0).transpose();
	const Eigen::Vector3d up = state.viewProjection.block<1, 3>(1, 0).transpose();
	// Clip space is 2 wide, so a row's length times half the picture size is pixels per unit where
	// clip w is 1. A length of 0.02 at width 500 gives 5, and a point size of 10 then gives arms
	// of 1 unit either side.
	const double pixelsPerUnitX = right.norm() * state.width * 0.5;
	const double pixelsPerUnitY = up.norm() * state.height * 0.5;
	// Written as a negation so that NaN is turned away along with zero, before the divisions
	// below.
	if (!(pixelsPerUnitX > 0.0) || !(pixelsPerUnitY > 0.0))
		return;
	const Eigen::Vector3d dx = right.normalized() * (0.5 * m_pointSize / pixelsPerUnitX);
	const Eigen::Vector3d dy = up.normalized() * (0.5 * m_pointSize / pixelsPerUnitY);
	std::vector<Eigen::Vector3d> lines;
	for (const Eigen::Vector3d& p : m_points)
	{
		lines.push_back(p - dx);
		lines.push_back(p + dx);
		lines.push_back(p - dy);
		lines.push_back(p + dy);
	}
	state.painter->draw(GL::Painter::Primitive::Lines, lines, rgba(), m_lineWidth);
}

}

namespace Talvenor {

double GlPointBasedAnnotation::worldPerPixel(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	const double pixelsPerUnit = state.viewProjection.block<1, 3>(0, 0).norm() * state.width * 0.5;
	return pixelsPerUnit > 0.0 ? 1.0 / pixelsPerUnit : 0.0;
}

}
