/*
 * Moves the cloud's points to world space on each draw and hands them to the painter with the
 * inherited colour and point size. The points come from the cloud, not from the inherited
 * setPoints list, and are placed by the cloud's matrix, not by the object's own.
 */
#include "host/gl/GlPointCloud.h"

#include "host/geometry/PointCloud.h"
#include "host/gl/GlSlice.h"
#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

namespace Talvenor {

GlPointCloud::GlPointCloud(PointCloud* cloud, bool drawNormals)
	: m_cloud(cloud)
	, m_drawNormals(drawNormals)
{
}

GlPointCloud::~GlPointCloud() = default;

Geometry::AlignedBox GlPointCloud::bounds() const
{
	return m_cloud ? m_cloud->bounds() : Geometry::AlignedBox();
}

void GlPointCloud::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !m_cloud || !state.painter)
		return;
	// A slice of 2-D data shows the points where they lie, in its plane, as it shows meshes.
	const bool flatSlice = state.slice && !state.slice->isSliceOf3dData();
	// In a view of kind 2 any one of the three exemptions is enough to draw: the 2-D flag, a flat
	// slice or always visible.
	if (view.kind() == 2 && !m_showIn2D && !flatSlice && !alwaysVisible())
		return;
	const Eigen::Matrix4d toWorld = m_cloud->matrixToWorld();
	std::vector<Eigen::Vector3d> world;
	world.reserve(m_cloud->points().size());
	for (const Eigen::Vector3d& p : m_cloud->points())
		world.push_back((toWorld * p.homogeneous()).head<3>());
	state.painter->draw(GL::Painter::Primitive::Points, world, rgba(), pointSize());
}

}
