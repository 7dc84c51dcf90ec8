// The GPU form of a mesh for the renderers. It refers to the mesh it was built from, which must
// outlive it. Building one is counted, so that callers can check they reuse it.
#pragma once

namespace Talvenor {

class Mesh;

class MeshGl
{
public:
	explicit MeshGl(const Mesh& mesh);
	virtual ~MeshGl();
	MeshGl(const MeshGl&) = delete;
	MeshGl& operator=(const MeshGl&) = delete;

	const Mesh& mesh() const { return m_mesh; }

	// How many MeshGl were built in this process.
	static long long builtCount();

private:
	const Mesh& m_mesh;
};

}
