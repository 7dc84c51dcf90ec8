// Base of the GL objects drawn at points: one colour with an opacity, and an optional label text
// (held, not drawn).
#pragma once

#include "host/gl/GlObject.h"

#include <Eigen/Core>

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

protected:
	Eigen::Vector4d rgba() const { return Eigen::Vector4d(m_color.x(), m_color.y(), m_color.z(), m_opacity); }

private:
	Eigen::Vector3d m_color = Eigen::Vector3d::Ones();
	double m_opacity = 1.0;
	bool m_showLabel = false;
};

}
