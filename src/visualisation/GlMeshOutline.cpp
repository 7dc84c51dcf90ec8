/*
 * Passes one mesh to the contour renderer; until setMesh has been called, draw does nothing and
 * bounds returns a default box.
 */
#include "visualisation/GlMeshOutline.h"

#include "host/geometry/Mesh.h"
#include "host/gl/GlView.h"
#include "host/gl/MeshGl.h"

namespace Talvenor {

GlMeshOutline::GlMeshOutline() = default;
GlMeshOutline::~GlMeshOutline() = default;

void GlMeshOutline::setMesh(const Mesh& mesh)
{
	// Compares addresses, not contents: a mesh edited in place keeps its present MeshGl.
	if (!m_meshGl || &m_meshGl->mesh() != &mesh)
		m_meshGl = std::make_unique<MeshGl>(mesh);
}

void GlMeshOutline::draw(const GlView& view)
{
	if (!visible() || !m_meshGl)
		return;
	if (view.kind() == 2 || alwaysVisible())
		m_renderer.render(m_meshGl->mesh(), m_options, view.viewState(), nullptr);
}

Geometry::AlignedBox GlMeshOutline::bounds() const
{
	return m_meshGl ? m_meshGl->mesh().bounds() : Geometry::AlignedBox();
}

}
