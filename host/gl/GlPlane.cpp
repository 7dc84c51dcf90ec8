/*
 * Builds the four corners of a square from its size and matrix, and uses them both for the box and
 * for the two triangles drawn. The held plane plays no part in either.
 */
#include "host/gl/GlPlane.h"

#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

namespace Talvenor {

GlPlane::GlPlane() = default;
GlPlane::~GlPlane() = default;

std::vector<Eigen::Vector3d> GlPlane::corners() const
{
	const double h = m_size * 0.5;
	const Eigen::Matrix4d m = matrix();
	std::vector<Eigen::Vector3d> result;
	// Corners go round the square in order, which draw relies on: size 20 gives (-10,-10),
	// (10,-10), (10,10), (-10,10) before the matrix.
	for (const auto& [x, y] : {std::pair{-h, -h}, {h, -h}, {h, h}, {-h, h}})
		result.push_back((m * Eigen::Vector4d(x, y, 0.0, 1.0)).head<3>());
	return result;
}

Geometry::AlignedBox GlPlane::bounds() const
{
	Geometry::AlignedBox box;
	// A matrix with NaN or infinity leaves the box without points, matching draw, which then draws
	// nothing.
	if (matrix().allFinite())
		for (const Eigen::Vector3d& c : corners())
			box.addPoint(c);
	return box;
}

void GlPlane::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !state.painter || !matrix().allFinite())
		return;
	const auto c = corners();
	const Eigen::Vector4d colour(m_color.x(), m_color.y(), m_color.z(), m_opacity);
	state.painter->draw(GL::Painter::Primitive::Triangles, {c[0], c[1], c[2], c[0], c[2], c[3]}, colour);
}

}
