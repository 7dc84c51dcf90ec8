#include "host/gl/GlMesh.h"

#include "host/geometry/Mesh.h"
#include "host/gl/GlMeshRendererContours.h"
#include "host/gl/GlSlice.h"
#include "host/gl/GlView.h"
#include "host/gl/Painter.h"

#include <Eigen/Geometry>

#include <cmath>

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

namespace {

// Faces meeting at a vertex at less than this angle shade smoothly into each other there; at a
// sharper edge each keeps its own normal: cos 45 degrees.
const double creaseCosine = std::sqrt(0.5);

// One normal per triangle corner, in the order of the faces, from the world positions: at each
// corner the area-weighted sum of the normals of the faces around its vertex that lie within the
// crease angle of the corner's own face.
std::vector<Eigen::Vector3d> cornerNormals(const std::vector<Eigen::Vector3d>& world, const std::vector<Eigen::Vector3i>& faces)
{
	std::vector<Eigen::Vector3d> areaNormals, unitNormals;
	areaNormals.reserve(faces.size());
	unitNormals.reserve(faces.size());
	std::vector<std::vector<int>> facesAt(world.size());
	for (std::size_t f = 0; f < faces.size(); ++f)
	{
		const Eigen::Vector3i& face = faces[f];
		// The cross product's length is twice the face's area.
		const Eigen::Vector3d n = (world[face[1]] - world[face[0]]).cross(world[face[2]] - world[face[0]]);
		areaNormals.push_back(n);
		unitNormals.push_back(n.normalized());
		for (int c = 0; c < 3; ++c)
			facesAt[face[c]].push_back(static_cast<int>(f));
	}
	std::vector<Eigen::Vector3d> corners;
	corners.reserve(faces.size() * 3);
	for (std::size_t f = 0; f < faces.size(); ++f)
		for (int c = 0; c < 3; ++c)
		{
			Eigen::Vector3d n = Eigen::Vector3d::Zero();
			for (int g : facesAt[faces[f][c]])
				if (unitNormals[static_cast<std::size_t>(g)].dot(unitNormals[f]) >= creaseCosine)
					n += areaNormals[static_cast<std::size_t>(g)];
			corners.push_back(n);
		}
	return corners;
}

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
	// A slice of 2-D data shows the mesh where it lies, in the plane: a cut would leave nothing.
	const bool flatSlice = state.slice && !state.slice->isSliceOf3dData();
	if (view.kind() == 2 && !flatSlice)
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
		state.painter->drawLit(triangles, cornerNormals(world, m_mesh->faces()), colours, m_front, m_back, perVertex);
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
