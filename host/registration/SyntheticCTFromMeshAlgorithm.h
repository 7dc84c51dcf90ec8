// Simulated radiographs of a mesh in the geometry of a set of X-ray views (see XRayRendering.h):
// per pyramid level and view, the path length through the mesh. Level L halves the detector L
// times (pixel centres following the 2x2 averaging of the X-ray images). Images are rendered on
// first request after update(), so that only the level being optimised costs time. A coarse
// level samples the path length at its pixels' centres while the X-ray images are averaged: the
// two differ a little where the path length bends (silhouettes, edges), so that only the finest
// level matches views rendered by the same projector exactly.
//
// A view shows everything in its rays, not only the mesh being registered: meshes set as the
// background (the other structures of the same anatomy, standing still while this one moves) are
// rendered into every image too, so that the simulation shows what the views show. Without them
// the similarity compares the views with an image that lacks part of their content, and its best
// pose is off (the normalised cross-correlation then favours a smaller mesh).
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
	// Takes the current world vertices of these meshes (null entries skipped) as the background,
	// rendered into every image with the mesh; none by default. They are copied: later changes of
	// the meshes are not followed until the next call.
	void setBackground(const std::vector<const Mesh*>& meshes);
	int numberOfBackgroundFaces() const { return static_cast<int>(m_backgroundFaces.size()); }

	int numberOfViews() const { return static_cast<int>(m_projections.size()); }
	// The view's projection and size at a level; a view out of range gives a zero matrix and 0.
	ProjectionMatrix projection(int level, int view) const;
	int width(int level) const;
	int height(int level) const;
	// The mesh's path lengths plus the background's, rendered on first request; empty for a view
	// or level out of range or without a mesh.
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
	std::vector<Eigen::Vector3d> m_backgroundVertices;
	std::vector<Eigen::Vector3i> m_backgroundFaces;
	// The background alone, [level][view] as above; kept until the background changes.
	std::vector<std::vector<std::vector<float>>> m_backgroundImages;

	const std::vector<std::vector<float>>& backgroundImages(int level);
};

}
