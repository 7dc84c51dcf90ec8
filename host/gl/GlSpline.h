// A smooth curve through its points (Catmull-Rom), as a line (render mode 0) or as a tube of the
// given thickness up to the curve parameter tubeEndT in [0, 1] (mode 1, drawn as a wide line).
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <cstdint>
#include <memory>

namespace Talvenor {

class Spline;

class GlSpline : public GlPointBasedAnnotation
{
public:
	enum class RenderMode3d : std::int32_t
	{
		Line = 0,
		Tube = 1
	};

	// With `ownsSpline` the object takes the spline and deletes it; otherwise the spline
	// outlives it.
	GlSpline(Spline* spline, bool ownsSpline);
	~GlSpline() override;

	const Spline* spline() const { return m_spline; }

	void setPoints(const std::vector<Eigen::Vector3d>& points) override;
	void setRenderMode(RenderMode3d mode) { m_renderMode = mode; }
	RenderMode3d renderMode() const { return m_renderMode; }
	void setTubeEndT(double t) { m_tubeEndT = t; }
	double tubeEndT() const { return m_tubeEndT; }

	// Tube thickness in world units.
	double tubeThickness = 1.0;
	// Set when the points change; whoever keeps derived geometry clears it once rebuilt.
	bool pointsChanged = true;

	void draw(const GlView& view) override;
	std::string typeName() const override { return "GlSpline"; }

	// Points along the smooth curve through the control points, `perSegment` per segment.
	static std::vector<Eigen::Vector3d> sample(const std::vector<Eigen::Vector3d>& points, int perSegment);

private:
	Spline* m_spline;
	std::unique_ptr<Spline> m_owned;
	RenderMode3d m_renderMode = RenderMode3d::Line;
	double m_tubeEndT = 1.0;
};

}
