/*
 * Turns the control points into a finely divided curve and draws it as separate line segments,
 * with the points themselves on top when they have a size. The curve is sampled anew on each draw,
 * so drawing does not depend on pointsChanged.
 */
#include "host/gl/GlSpline.h"

#include "host/geometry/Spline.h"
#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <algorithm>
#include <cmath>

namespace Talvenor {

// m_owned is set just for deletion; m_spline refers to the spline in both cases.
GlSpline::GlSpline(Spline* spline, bool ownsSpline)
	: m_spline(spline)
	, m_owned(ownsSpline ? spline : nullptr)
{
}

GlSpline::~GlSpline() = default;

void GlSpline::setPoints(const std::vector<Eigen::Vector3d>& points)
{
	GlPointBasedAnnotation::setPoints(points);
	pointsChanged = true;
}

std::vector<Eigen::Vector3d> GlSpline::sample(const std::vector<Eigen::Vector3d>& p, int perSegment)
{
	if (p.size() < 3)
		return p;
	std::vector<Eigen::Vector3d> out;
	const int n = static_cast<int>(p.size());
	for (int i = 0; i + 1 < n; ++i)
	{
		// At the ends the missing neighbour is replaced by the end point itself.
		const Eigen::Vector3d& p0 = p[std::max(i - 1, 0)];
		const Eigen::Vector3d& p1 = p[i];
		const Eigen::Vector3d& p2 = p[i + 1];
		const Eigen::Vector3d& p3 = p[std::min(i + 2, n - 1)];
		// Stops short of t = 1, which is the next segment's t = 0, so joints are not doubled; the
		// last point is added after the loop. Three points at 16 per segment give 33.
		for (int s = 0; s < perSegment; ++s)
		{
			const double t = double(s) / perSegment, t2 = t * t, t3 = t2 * t;
			out.push_back(0.5
				* ((2.0 * p1) + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2 + (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t3));
		}
	}
	out.push_back(p.back());
	return out;
}

void GlSpline::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !state.painter || points().size() < 2)
		return;
	std::vector<Eigen::Vector3d> curve = sample(points(), 16);
	float width = lineWidth();
	if (m_renderMode == RenderMode3d::Tube)
	{
		// An end that is not finite counts as the whole curve.
		const double end = std::clamp(std::isfinite(m_tubeEndT) ? m_tubeEndT : 1.0, 0.0, 1.0);
		// Of 33 points, an end of 0.5 keeps 17. At least two stay, so even an end of 0 draws one
		// segment.
		curve.resize(std::max<std::size_t>(2, static_cast<std::size_t>(std::lround(end * (curve.size() - 1))) + 1));
		const double perPixel = worldPerPixel(view);
		if (perPixel > 0.0)
			width = static_cast<float>(std::clamp(tubeThickness / perPixel, 1.0, 64.0));
	}
	std::vector<Eigen::Vector3d> lines;
	for (std::size_t i = 1; i < curve.size(); ++i)
	{
		lines.push_back(curve[i - 1]);
		lines.push_back(curve[i]);
	}
	state.painter->draw(GL::Painter::Primitive::Lines, lines, rgba(), width);
	if (pointSize() > 0.0f)
		drawPoints(view);
}

}
