// A point cloud drawn over the host's PointCloud object (not a copy; the cloud outlives it), as
// points of one colour. In slice views of 3-D data it is drawn only when shown in 2-D (or always
// visible); slices of 2-D data show it where it lies, in their plane.
// Material modes other than uniform are held, not drawn.
#pragma once

#include "host/gl/GlPointBasedAnnotation.h"

#include <cstdint>

namespace Talvenor {

class PointCloud;

class GlPointCloud : public GlPointBasedAnnotation
{
public:
	// Numbering is part of the interface (persisted by display options).
	enum class MaterialMode : std::int32_t
	{
		Uniform = 0,
		Texture = 1,
		Color = 2,
		Label = 3
	};

	// `drawNormals` is held for a host that draws the cloud's normals; this one does not.
	GlPointCloud(PointCloud* cloud, bool drawNormals);
	~GlPointCloud() override;

	PointCloud* pointCloud() const { return m_cloud; }
	bool drawNormals() const { return m_drawNormals; }

	void setShowIn2D(bool show) { m_showIn2D = show; }
	bool showIn2D() const { return m_showIn2D; }
	void setMaterialMode(MaterialMode mode) { m_materialMode = mode; }
	MaterialMode materialMode() const { return m_materialMode; }

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlPointCloud"; }

private:
	PointCloud* m_cloud;
	bool m_drawNormals;
	bool m_showIn2D = false;
	MaterialMode m_materialMode = MaterialMode::Uniform;
};

}
