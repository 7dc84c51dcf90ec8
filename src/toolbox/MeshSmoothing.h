// Re-meshing a mesh through its signed-distance volume.
#pragma once

#include <memory>

namespace Talvenor {

class Mesh;

namespace AnatomyPluginUtils {

// A new mesh: the zero level of the mesh's signed distance sampled at `resolution` millimetres,
// smoothed by `smoothing` passes (0: none). Null when the distance volume or the surface cannot
// be made (a mesh without faces, a resolution outside isSmoothingResolution, logged); the mesh
// is not changed.
std::unique_ptr<Mesh> smoothMesh(const Mesh& mesh, int smoothing, double resolution);

// Whether the distance volume can take the resolution as given: it keeps it in single precision,
// so from the smallest normal float (about 1.2e-38) to the largest (about 3.4e38).
bool isSmoothingResolution(double resolution);

}
}
