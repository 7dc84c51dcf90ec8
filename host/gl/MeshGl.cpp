/*
 * Counts constructed objects in one process-wide atomic, which destruction does not lower.
 */
#include "host/gl/MeshGl.h"

#include <atomic>

namespace Talvenor {

namespace {
std::atomic<long long> built{0};
}

MeshGl::MeshGl(const Mesh& mesh)
	: m_mesh(mesh)
{
	++built;
}

MeshGl::~MeshGl() = default;

long long MeshGl::builtCount()
{
	return built.load();
}

}
