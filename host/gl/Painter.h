// The one flat-colour program every GL object draws with: world positions, a uniform colour
// (with alpha) or one colour per vertex, drawn as triangles, lines or points. Lives for one
// render of a view, on the context current on the calling thread.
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

	// `size` is the line width or point size in pixels; ignored for triangles.
	void draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions, const Eigen::Vector4d& colour,
		float size = 1.0f) const;
	void draw(Primitive primitive, const std::vector<Eigen::Vector3d>& positions,
		const std::vector<Eigen::Vector4d>& colours, float size = 1.0f) const;

private:
	Painter() = default;
	unsigned m_program = 0;
	unsigned m_vao = 0;
	unsigned m_buffer = 0;
	int m_matrixLocation = -1;
};

}
