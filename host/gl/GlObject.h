// Base of everything a GL view draws. A view refers to objects it does not own; the owner takes
// an object out of its views before destroying it. Objects hold their values without a GL
// context and draw only inside GlView::render.
#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <string>

namespace Talvenor {

class GlView;

class GlObject : public Configurable
{
public:
	GlObject();
	~GlObject() override;

	virtual void draw(const GlView& view) = 0;
	// World box of what the object draws; empty when it draws nothing measurable.
	virtual Geometry::AlignedBox bounds() const { return {}; }
	virtual Geometry::AlignedBox boundsSpherical() const { return bounds(); }

	virtual void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
	virtual Eigen::Matrix4d matrix() const { return m_matrix; }
	virtual void setVisible(bool visible) { m_visible = visible; }
	virtual bool visible() const { return m_visible; }
	// Drawn in every kind of view, not only in those the object is meant for.
	virtual void setAlwaysVisible(bool alwaysVisible) { m_alwaysVisible = alwaysVisible; }
	virtual bool alwaysVisible() const { return m_alwaysVisible; }

	virtual std::string typeName() const = 0;

private:
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	bool m_visible = true;
	bool m_alwaysVisible = false;
};

}
