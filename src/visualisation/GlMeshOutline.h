// The contours of a mesh in slice views, drawn by the host's contour renderer. In other views
// it draws nothing unless it is always visible. Its GPU mesh is built once per mesh object.
#pragma once

#include "host/gl/GlMeshRendererContours.h"
#include "host/gl/GlObject.h"

#include <memory>
#include <string>

namespace Talvenor {

class Mesh;
class MeshGl;

class GlMeshOutline : public GlObject
{
public:
	GlMeshOutline();
	~GlMeshOutline() override;

	// Builds the GPU mesh again only for another mesh object than the current one.
	void setMesh(const Mesh& mesh);

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlMeshOutline"; }

	const MeshGl* meshGl() const { return m_meshGl.get(); }
	GlMeshRendererContours::DisplayOptions& options() { return m_options; }
	const GlMeshRendererContours::DisplayOptions& options() const { return m_options; }

private:
	std::unique_ptr<MeshGl> m_meshGl;
	GlMeshRendererContours m_renderer;
	GlMeshRendererContours::DisplayOptions m_options;
};

}
