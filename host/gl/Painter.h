// The programs every GL object draws with, for one render of a view on the context current on the
// calling thread: a flat-colour one (world positions, a uniform colour with alpha or one colour
// per vertex, as triangles, lines or points), a grey one that shows a texture of values and a lit one for surfaces, shaded by a headlight:
// a light along the view direction, so that a surface facing the viewer shows its full colour and
// darkens towards its silhouette.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvenor::GL {

class Painter
{
public:
	enum class Primitive
	{
		Triangles,
		Lines,
		Points
	};

	// Null when no context is current or the program does not build (logged by the caller).
	static std::unique_ptr<Painter> create(const Eigen::Matrix4d& viewProjection);
	~Painter();
	Painter(const Painter&) = delete;
	Painter& operator=(const Painter&) = delete;

	// The parts of a surface's colour under the headlight (each channel 0 to 1).
	struct Material
	{
		Eigen::Vector3f ambient = Eigen::Vector3f::Constant(0.2f);
		Eigen::Vector3f diffuse = Eigen::Vector3f::Constant(0.8f);
		Eigen::Vector3f specular = Eigen::Vector3f::Constant(0.1f);
		float shininess = 50.0f;
	};
	// The headlight's own intensities: ambient light, and the diffuse and specular light that
	// falls along the view. A surface whose ambient and diffuse colours are both c shows c where
	// it faces the viewer (plus the specular highlight) and a fifth of c at its silhouette.
	static constexpr float ambientLight = 0.2f;
	static constexpr float diffuseLight = 0.8f;
	static constexpr float specularLight = 1.0f;

	// `size` is the line width or point size in pixels; ignored for triangles.
	void draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions, const Eigen::Vector4d& colour,
		float size = 1.0f) const;
	void draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions,
		const std::vector<Eigen::Vector4d>& colours, float size = 1.0f) const;

	// Lit triangles: one normal per corner (any length; zero faces the viewer), each side
	// (the front is the one its normal points out of) in its material, with the corners' alpha.
	// With `cornerColours` the corners' colours stand for the ambient and diffuse colours of both
	// sides.
	void drawLit(const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector3d>& normals,
		const std::vector<Eigen::Vector4d>& colours, const Material& front, const Material& back, bool cornerColours) const;

	// Triangles showing a single-channel float texture (GL_R32F) in grey, opaque: each fragment
	// takes the value of the nearest texel at its texture coordinate (0 to 1 across the texture)
	// as its red, green and blue; a negative texel draws nothing there.
	void drawGrey(const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector2f>& texCoords, unsigned texture) const;

	// The unit world direction from the scene towards the viewer.
	const Eigen::Vector3d& towardsViewer() const { return m_towardsViewer; }

private:
	Painter() = default;
	unsigned m_program = 0;
	unsigned m_litProgram = 0;
	unsigned m_greyProgram = 0;
	unsigned m_vao = 0;
	unsigned m_buffer = 0;
	Eigen::Vector3d m_towardsViewer = Eigen::Vector3d::UnitZ();
};

}
