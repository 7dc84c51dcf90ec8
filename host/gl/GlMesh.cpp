#include "host/gl/GlMesh.h"

#include "host/geometry/Mesh.h"
#include "host/gl/GlMeshRendererContours.h"
#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

namespace Talvenor {

GlMesh::GlMesh(Mesh* mesh)
	: m_mesh(mesh)
{
}

GlMesh::~GlMesh() = default;

void GlMesh::setFrontMaterial(const Eigen::Vector3f& ambient, const Eigen::Vector3f& diffuse,
	const Eigen::Vector3f& specular, float shininess)
{
	m_front = {ambient, diffuse, specular, shininess};
}

void GlMesh::setBackMaterial(const Eigen::Vector3f& ambient, const Eigen::Vector3f& diffuse,
	const Eigen::Vector3f& specular, float shininess)
{
	m_back = {ambient, diffuse, specular, shininess};
}

Geometry::AlignedBox GlMesh::bounds() const
{
	return m_mesh ? m_mesh->bounds() : Geometry::AlignedBox();
}

void GlMesh::draw(const GlView& view)
{
	const GL::ViewState& state = view.viewState();
	if (!visible() || !m_mesh || !state.painter)
		return;
	using Primitive = GL::Painter::Primitive;
	if (view.kind() == 2)
	{
		if (m_drawCrossSection)
			state.painter->draw(Primitive::Lines, GlMeshRendererContours::planeSegments(*m_mesh, state.slicePlane),
				m_crossSectionColor.cast<double>(), m_lineWidth);
		if (!alwaysVisible())
			return;
	}

	const Eigen::Matrix4d toWorld = m_mesh->matrixToWorld();
	std::vector<Eigen::Vector3d> world;
	world.reserve(m_mesh->vertices().size());
	for (const Eigen::Vector3d& v : m_mesh->vertices())
		world.push_back((toWorld * v.homogeneous()).head<3>());

	const bool surface = m_renderMode == RenderMode3d::Surface || m_renderMode == RenderMode3d::SurfaceAndWireframe;
	const bool wire = m_renderMode == RenderMode3d::Wireframe || m_renderMode == RenderMode3d::SurfaceAndWireframe;
	if (surface && m_opacity > 0.0)
	{
		const bool perVertex = m_materialMode == MaterialMode::Color && m_mesh->hasVertexColors();
		const Eigen::Vector4d uniform(m_front.diffuse.x(), m_front.diffuse.y(), m_front.diffuse.z(), m_opacity);
		std::vector<Eigen::Vector3d> triangles;
		std::vector<Eigen::Vector4d> colours;
		triangles.reserve(m_mesh->faces().size() * 3);
		colours.reserve(m_mesh->faces().size() * 3);
		for (const Eigen::Vector3i& face : m_mesh->faces())
			for (int c = 0; c < 3; ++c)
			{
				triangles.push_back(world[face[c]]);
				if (perVertex)
				{
					Eigen::Vector4d colour = m_mesh->vertexColors()[face[c]].cast<double>();
					colour[3] *= m_opacity;
					colours.push_back(colour);
				}
				else
					colours.push_back(uniform);
			}
		state.painter->draw(Primitive::Triangles, triangles, colours);
	}
	if (wire)
	{
		std::vector<Eigen::Vector3d> lines;
		lines.reserve(m_mesh->faces().size() * 6);
		for (const Eigen::Vector3i& face : m_mesh->faces())
			for (int e = 0; e < 3; ++e)
			{
				lines.push_back(world[face[e]]);
				lines.push_back(world[face[(e + 1) % 3]]);
			}
		state.painter->draw(Primitive::Lines, lines, m_wireframeColor.cast<double>());
	}
}

}
