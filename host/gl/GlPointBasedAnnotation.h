// Base of the GL objects drawn at points: one colour with an opacity, a point size, a line width,
// points or crosses, and an optional label text with its pixel offset (held, not drawn).
#pragma once

#include "host/gl/GlObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvenor {

class GlPointBasedAnnotation : public GlObject
{
public:
	GlPointBasedAnnotation();
	~GlPointBasedAnnotation() override;

	virtual void setColor(const Eigen::Vector3d& color) { m_color = color; }
	virtual Eigen::Vector3d color() const { return m_color; }
	virtual void setOpacity(double opacity) { m_opacity = opacity; }
	virtual double opacity() const { return m_opacity; }
	virtual void setShowLabel(bool show) { m_showLabel = show; }
	virtual bool showLabel() const { return m_showLabel; }
	virtual void setLabelText(const std::string& text) { m_labelText = text; }
	virtual const std::string& labelText() const { return m_labelText; }

	virtual void setPoints(const std::vector<Eigen::Vector3d>& points) { m_points = points; }
	const std::vector<Eigen::Vector3d>& points() const { return m_points; }
	void setPointSize(float size) { m_pointSize = size; }
	float pointSize() const { return m_pointSize; }
	void setLineWidth(float width) { m_lineWidth = width; }
	float lineWidth() const { return m_lineWidth; }
	void setShowPointsAsCrosses(bool crosses) { m_crosses = crosses; }
	bool showPointsAsCrosses() const { return m_crosses; }
	void setLabelPixelOffset(const Eigen::Vector2d& offset) { m_labelOffset = offset; }
	const Eigen::Vector2d& labelPixelOffset() const { return m_labelOffset; }

	Geometry::AlignedBox bounds() const override;

protected:
	// Draws the points as points or as crosses of pointSize pixels.
	void drawPoints(const GlView& view) const;
	// World length of one pixel along the picture's x axis in the view being rendered; 0 outside.
	static double worldPerPixel(const GlView& view);
	Eigen::Vector4d rgba() const { return Eigen::Vector4d(m_color.x(), m_color.y(), m_color.z(), m_opacity); }

private:
	Eigen::Vector3d m_color = Eigen::Vector3d::Ones();
	double m_opacity = 1.0;
	bool m_showLabel = false;
	std::string m_labelText;
	std::vector<Eigen::Vector3d> m_points;
	float m_pointSize = 1.0f;
	float m_lineWidth = 1.0f;
	bool m_crosses = false;
	Eigen::Vector2d m_labelOffset = Eigen::Vector2d::Zero();
};

}
