// A linked compute program and its uniforms. setArgument returns false when the program has no
// active uniform of that name.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_map>

namespace Talvenor::GL {

class Texture;

class Program
{
public:
	// Compiles and links a compute shader on the current context; null with the driver's log in
	// log when it fails.
	static std::unique_ptr<Program> compute(const std::string& source, std::string& log);
	~Program();
	Program(const Program&) = delete;
	Program& operator=(const Program&) = delete;

	// Makes the program current and starts texture units again from 0.
	void use();

	// Scalars: double and float both bind a float uniform (glUniform1f), int an int uniform.
	template <class T>
	bool setArgument(const std::string& name, T value);
	// Vectors and matrices bind a float or a double uniform, whichever the program declares.
	bool setArgument(const std::string& name, const Eigen::Vector4d& value);
	bool setArgument(const std::string& name, const Eigen::Matrix4d& value);
	bool setArgument(const std::string& name, const Eigen::Vector3i& value);
	// Binds the texture to the next texture unit and the sampler uniform to that unit.
	bool setTexture(const std::string& name, const Texture& texture);

	unsigned id() const { return m_id; }

private:
	Program() = default;
	struct Uniform
	{
		int location = -1;
		unsigned type = 0;
	};
	const Uniform* uniform(const std::string& name) const;

	unsigned m_id = 0;
	int m_nextUnit = 0;
	std::unordered_map<std::string, Uniform> m_uniforms;
};

template <>
bool Program::setArgument<double>(const std::string& name, double value);
template <>
bool Program::setArgument<float>(const std::string& name, float value);
template <>
bool Program::setArgument<int>(const std::string& name, int value);

}
