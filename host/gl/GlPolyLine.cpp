/*
 * Draws a chain of points as separate line segments, then the points on request.
 */
#include "host/gl/GlPolyLine.h"

#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

namespace Talvenor {

GlPolyLine::GlPolyLine() = default;
GlPolyLine::~GlPolyLine() = default;

void GlPolyLine::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !state.painter)
		return;
	std::vector<Eigen::Vector3d> lines;
	// Starting at 1 gives no segment for an empty list or a single point; four points give three
	// segments, six end points.
	for (std::size_t i = 1; i < points().size(); ++i)
	{
		lines.push_back(points()[i - 1]);
		lines.push_back(points()[i]);
	}
	state.painter->draw(GL::Painter::Primitive::Lines, lines, rgba(), lineWidth());
	if (pointSize() > 0.0f)
		drawPoints(view);
}

}
