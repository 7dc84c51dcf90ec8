// A linked program and its uniforms and storage blocks. setArgument and bindBuffer return false
// when the program has no active uniform or block of that name.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Talvenor::GL {

class ShaderStorageBuffer;
class Texture;

class Program
{
public:
	// Compiles and links a compute shader on the current context; null with the driver's log in
	// log when it fails.
	static std::unique_ptr<Program> compute(const std::string& source, std::string& log);
	// A drawing program from shader resources ("<repository>/<name>"), the defines inserted after
	// each text's first line, compiled and linked on the current context. Null without a context,
	// with a missing resource or when the driver refuses it (level 3, "GL", with the reason). Every
	// compilation mode compiles at once.
	static std::unique_ptr<Program> createVertexFragment(const std::string& vertex, const std::string& fragment,
		const std::string& defines, int compilationMode = 1);
	static std::unique_ptr<Program> createVertexGeometryFragment(const std::string& vertex, const std::string& geometry,
		const std::string& fragment, const std::string& defines, int compilationMode = 1);
	virtual ~Program();
	Program(const Program&) = delete;
	Program& operator=(const Program&) = delete;

	// Makes the program current and starts texture units again from 0 and image units from 1
	// (unit 0 is left to the image a compute program writes).
	void use();
	// use(), and disable() leaves no program current and unbinds the storage buffers.
	void enable() { use(); }
	void disable();

	// Scalars: double and float both bind a float uniform (glUniform1f), int an int uniform.
	template <class T>
	bool setArgument(const std::string& name, T value);
	// Vectors and matrices bind a float or a double uniform, whichever the program declares.
	bool setArgument(const std::string& name, const Eigen::Vector4d& value);
	bool setArgument(const std::string& name, const Eigen::Matrix4d& value);
	bool setArgument(const std::string& name, const Eigen::Vector3i& value);
	// Single-precision matrices; a list binds a uniform array from its first element on (at most
	// as many as the array holds).
	bool setArgument(const std::string& name, const Eigen::Matrix4f& value);
	bool setArgument(const std::string& name, const std::vector<Eigen::Matrix4f>& values);
	// Binds the buffer to the shader storage block of that name (at the next binding point).
	bool bindBuffer(const std::string& name, const ShaderStorageBuffer& buffer);
	// Releases the binding points bindBuffer used.
	void unbindBuffers();
	// Binds the texture to the next texture unit and the sampler uniform to that unit.
	bool setTexture(const std::string& name, const Texture& texture);
	// Binds the whole texture, read-only, to the next image unit and the image uniform to that unit.
	bool setImage(const std::string& name, const Texture& texture);

	unsigned id() const { return m_id; }

protected:
	Program() = default;
	// Compiles the stages (GL shader type, source) and links them into this program, which must
	// not hold one yet; false with the driver's log in log.
	bool link(const std::vector<std::pair<unsigned, std::string>>& stages, std::string& log);

private:
	// Resources as (GL shader type, resource path).
	static std::unique_ptr<Program> fromResources(
		const std::vector<std::pair<unsigned, std::string>>& resources, const std::string& defines);

	struct Uniform
	{
		int location = -1;
		unsigned type = 0;
		int size = 1;
	};
	const Uniform* uniform(const std::string& name) const;

	unsigned m_id = 0;
	int m_nextUnit = 0;
	int m_nextImageUnit = 1;
	std::unordered_map<std::string, Uniform> m_uniforms;
	std::vector<unsigned> m_boundBuffers;
};

template <>
bool Program::setArgument<double>(const std::string& name, double value);
template <>
bool Program::setArgument<float>(const std::string& name, float value);
template <>
bool Program::setArgument<int>(const std::string& name, int value);

}
