// Display modes of the host's GL meshes and point clouds. The numbering is part of the interface:
// display options persist these values as numbers and the visualisers hand them to the GL objects.
#pragma once

#include <cstdint>

namespace Talvenor {

struct GlMesh
{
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
};

struct GlPointCloud
{
	enum class MaterialMode : std::int32_t
	{
		Uniform = 0,
		Texture = 1,
		Color = 2,
		Label = 3
	};
};

}
