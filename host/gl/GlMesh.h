// A mesh drawn over the host's Mesh object (not a copy; the mesh outlives it): the surface lit by
// the view's headlight in its front and back materials (or with the mesh's vertex colours as
// ambient and diffuse colours), the wireframe, and in slice views the cross-section with the slice
// plane (slices of 2-D data, whose content lies in the plane, draw surface and wireframe instead).
// Line colour and material modes other than uniform and colour are held, not drawn.
//
// Normals are those of the world-space surface: at each triangle corner the area-weighted normal
// of the faces around the vertex that meet the corner's face at less than 45 degrees, so that a
// round surface shades smoothly and an edge stays sharp.
//
// The numbering of the modes is part of the interface: display options persist these values as
// numbers and the visualisers hand them to the object.
#pragma once

#include "host/gl/GlObject.h"
#include "host/gl/Painter.h"

#include <Eigen/Core>

#include <cstdint>

namespace Talvenor {

class Mesh;

class GlMesh : public GlObject
{
public:
	enum class RenderMode3d : std::int32_t
	{
		Surface = 0,
		SurfaceAndWireframe = 1,
		Wireframe = 2,
		Intersection = 3
	};

	enum class MaterialMode : std::int32_t
	{
		Uniform = 0,
		Color = 1,
		Texture = 2,
		Shader = 3,
		FaceLabel = 4,
		VertexLabel = 5
	};

	using Material = GL::Painter::Material;

	explicit GlMesh(Mesh* mesh);
	~GlMesh() override;

	Mesh* mesh() const { return m_mesh; }

	virtual void setRenderMode(RenderMode3d mode) { m_renderMode = mode; }
	virtual RenderMode3d renderMode() const { return m_renderMode; }
	virtual void setMaterialMode(MaterialMode mode) { m_materialMode = mode; }
	virtual MaterialMode materialMode() const { return m_materialMode; }
	virtual void setFrontMaterial(const Eigen::Vector3f& ambient, const Eigen::Vector3f& diffuse,
		const Eigen::Vector3f& specular, float shininess);
	virtual void setBackMaterial(const Eigen::Vector3f& ambient, const Eigen::Vector3f& diffuse,
		const Eigen::Vector3f& specular, float shininess);
	const Material& frontMaterial() const { return m_front; }
	const Material& backMaterial() const { return m_back; }
	virtual void setOpacity(double opacity) { m_opacity = opacity; }
	virtual double opacity() const { return m_opacity; }
	virtual void setLineColor(const Eigen::Vector4f& color) { m_lineColor = color; }
	virtual Eigen::Vector4f lineColor() const { return m_lineColor; }
	virtual void setLineWidth(float width) { m_lineWidth = width; }
	virtual float lineWidth() const { return m_lineWidth; }
	virtual void setWireframeColor(const Eigen::Vector4f& color) { m_wireframeColor = color; }
	virtual Eigen::Vector4f wireframeColor() const { return m_wireframeColor; }

	void setCrossSectionColor(const Eigen::Vector4f& color) { m_crossSectionColor = color; }
	Eigen::Vector4f crossSectionColor() const { return m_crossSectionColor; }
	void setDrawCrossSection(bool draw) { m_drawCrossSection = draw; }
	bool drawCrossSection() const { return m_drawCrossSection; }

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlMesh"; }

private:
	Mesh* m_mesh;
	RenderMode3d m_renderMode = RenderMode3d::Surface;
	MaterialMode m_materialMode = MaterialMode::Uniform;
	Material m_front;
	Material m_back;
	double m_opacity = 1.0;
	Eigen::Vector4f m_lineColor = Eigen::Vector4f::Ones();
	float m_lineWidth = 1.0f;
	Eigen::Vector4f m_wireframeColor = Eigen::Vector4f::Ones();
	Eigen::Vector4f m_crossSectionColor = Eigen::Vector4f::Ones();
	bool m_drawCrossSection = false;
};

}
