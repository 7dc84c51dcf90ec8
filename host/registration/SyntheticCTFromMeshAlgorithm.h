// Simulated radiographs of a mesh in the geometry of a set of X-ray views (see XRayRendering.h):
// per pyramid level and view, the path length through the mesh. Level L halves the detector L
// times (pixel centres following the 2x2 averaging of the X-ray images). Images are rendered on
// first request after update(), so that only the level being optimised costs time.
#pragma once

#include "host/core/Algorithm.h"
#include "host/registration/XRayProjectionComponent.h"

#include <vector>

namespace Talvenor {
class Mesh;
class SharedImageSet;
}

namespace Talvenor::CT {

class SyntheticCTFromMeshAlgorithm : public Algorithm
{
public:
	SyntheticCTFromMeshAlgorithm(const SharedImageSet& views, Mesh* mesh);

	// Runs update().
	void compute() override;

	void setMesh(Mesh* mesh);
	Mesh* mesh() const { return m_mesh; }
	// Takes the mesh's current vertices; the images follow on request.
	void update();

	int numberOfViews() const { return static_cast<int>(m_projections.size()); }
	// The view's projection and size at a level; a view out of range gives a zero matrix and 0.
	ProjectionMatrix projection(int level, int view) const;
	int width(int level) const;
	int height(int level) const;
	// Rendered on first request; empty for a view or level out of range or without a mesh.
	const std::vector<float>& image(int level, int view);

	// The projection of the same view at the next coarser level.
	static ProjectionMatrix halved(const ProjectionMatrix& p);

private:
	std::vector<ProjectionMatrix> m_projections;
	int m_width = 0;
	int m_height = 0;
	Mesh* m_mesh;
	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_faces;
	// [level][view]; a level's list is empty until requested.
	std::vector<std::vector<std::vector<float>>> m_images;
};

}
