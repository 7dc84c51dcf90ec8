// Simulated radiographs of closed triangle meshes: each pixel holds the length (mm) of the
// pixel's ray inside the mesh, the sum over the triangles the ray crosses of sign(n . d) times
// the distance from the source. Triangles are rasterised on the CPU; a pixel centre exactly on an
// edge shared by two triangles is counted once. Triangles with a corner at or behind the source
// are left out.
#pragma once

#include "host/registration/XRayProjectionComponent.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvenor {
class Mesh;
class SharedImageSet;
}

namespace Talvenor::CT {

// Row-major width x height path lengths; empty for non-positive sizes or a singular projection.
std::vector<float> renderPathLength(const std::vector<Eigen::Vector3d>& worldVertices, const std::vector<Eigen::Vector3i>& faces,
	const ProjectionMatrix& projection, int width, int height);

// The same image by casting every pixel's ray against every triangle (Moller-Trumbore): slow, for
// checking the rasteriser and as the reference of the benchmark.
std::vector<float> renderPathLengthByRayCasting(const std::vector<Eigen::Vector3d>& worldVertices, const std::vector<Eigen::Vector3i>& faces,
	const ProjectionMatrix& projection, int width, int height);

// The mesh's vertices in world coordinates.
std::vector<Eigen::Vector3d> worldVertices(const Mesh& mesh);

// A set of X-ray views (modality Xray, float images) of the mesh, one per projection, carrying
// the projections as an XRayProjectionComponent.
std::unique_ptr<SharedImageSet> makeXRayViews(const Mesh& mesh, const std::vector<ProjectionMatrix>& projections, int width, int height);

}
