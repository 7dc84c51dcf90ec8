// Re-meshing a mesh through its signed-distance volume.
#pragma once

#include <cstdint>
#include <memory>

namespace Talvenor {

class Mesh;

namespace AnatomyPluginUtils {

// The most smoothing passes a re-meshing takes. The passes approach a fixed low-pass filter: on
// the sample's vertebrae 10000 passes leave the surface within a twentieth of a voxel of where
// 1000 leave it, while each pass costs as much as the first.
constexpr int kMaxSmoothingPasses = 1000;
// The most voxels of the distance volume that re-meshes one mesh (512³): past it a run takes
// gigabytes and minutes a mesh.
constexpr std::int64_t kMaxSmoothingVoxels = std::int64_t(1) << 27;

// A new mesh: the zero level of the mesh's signed distance sampled at `resolution` millimetres,
// smoothed by `smoothing` passes (0: none). Null when the distance volume or the surface cannot
// be made (a mesh without faces, a resolution outside isSmoothingResolution or whose volume
// holds more than kMaxSmoothingVoxels, smoothing outside 0 to kMaxSmoothingPasses, a resolution
// so coarse that no voxel lies inside the mesh; each logged with its cause); the mesh is not
// changed.
std::unique_ptr<Mesh> smoothMesh(const Mesh& mesh, int smoothing, double resolution);

// Whether the distance volume can take the resolution as given: it keeps it in single precision,
// so from the smallest normal float (about 1.2e-38) to the largest (about 3.4e38).
bool isSmoothingResolution(double resolution);

// The voxels of the distance volume that re-meshes the mesh at the resolution, a number that may
// pass any integer (infinite where it cannot be counted); 0 for a mesh without vertices or a
// resolution outside isSmoothingResolution.
double smoothingVoxels(const Mesh& mesh, double resolution);

// The finest resolution, rounded up to three digits, at which the mesh's distance volume holds
// no more than kMaxSmoothingVoxels; 0 for a mesh without vertices.
double finestSmoothingResolution(const Mesh& mesh);

}
}
