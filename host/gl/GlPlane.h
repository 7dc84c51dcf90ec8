// A plane drawn as a square of its size around the origin of its matrix, in the matrix's x-y
// plane. The plane given at creation is held; the matrix places the square.
#pragma once

#include "host/geometry/Plane.h"
#include "host/gl/GlObject.h"

#include <Eigen/Core>

namespace Talvenor {

class GlPlane : public GlObject
{
public:
	GlPlane();
	~GlPlane() override;

	void setPlane(const Geometry::Plane& plane) { m_plane = plane; }
	const Geometry::Plane& plane() const { return m_plane; }
	virtual void setColor(const Eigen::Vector3d& color) { m_color = color; }
	virtual Eigen::Vector3d color() const { return m_color; }
	virtual void setOpacity(double opacity) { m_opacity = opacity; }
	virtual double opacity() const { return m_opacity; }
	// Side length of the square.
	void setSize(double size) { m_size = size; }
	double size() const { return m_size; }

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlPlane"; }

private:
	std::vector<Eigen::Vector3d> corners() const;

	Geometry::Plane m_plane;
	Eigen::Vector3d m_color = Eigen::Vector3d::Ones();
	double m_opacity = 1.0;
	double m_size = 20.0;
};

}
