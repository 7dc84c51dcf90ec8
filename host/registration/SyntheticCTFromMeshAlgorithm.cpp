/*
 * Renders simulated radiographs of a mesh per pyramid level and view, and caches them. The
 * constructor copies the projections and the first view's size; update() then copies the mesh's
 * world vertices and drops the cached images, so a moved mesh shows only after update(), compute()
 * or setMesh(). image() fills a whole level on its first request, adding the background, whose own
 * cache outlasts updates of the mesh.
 */
#include "host/registration/SyntheticCTFromMeshAlgorithm.h"

#include "host/core/DataComponentList.h"
#include "host/geometry/Mesh.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/XRayRendering.h"

namespace Talvenor::CT {

SyntheticCTFromMeshAlgorithm::SyntheticCTFromMeshAlgorithm(const SharedImageSet& views, Mesh* mesh)
	: m_mesh(mesh)
{
	if (const auto* component = views.components().get<XRayProjectionComponent>())
		m_projections = component->projections;
	if (const SharedImage* first = views.empty() ? nullptr : views.get(0))
	{
		// The first view's size is used for every view.
		m_width = first->descriptor().width;
		m_height = first->descriptor().height;
	}
	update();
}

void SyntheticCTFromMeshAlgorithm::compute()
{
	update();
}

void SyntheticCTFromMeshAlgorithm::setMesh(Mesh* mesh)
{
	m_mesh = mesh;
	update();
}

void SyntheticCTFromMeshAlgorithm::update()
{
	m_images.clear();
	if (!m_mesh)
	{
		m_vertices.clear();
		m_faces.clear();
		return;
	}
	m_vertices = worldVertices(*m_mesh);
	m_faces = m_mesh->faces();
}

void SyntheticCTFromMeshAlgorithm::setBackground(const std::vector<const Mesh*>& meshes)
{
	m_backgroundVertices.clear();
	m_backgroundFaces.clear();
	for (const Mesh* mesh : meshes)
	{
		if (!mesh)
			continue;
		// Taken before the insert, so it counts the vertices already there: after a mesh of 100
		// vertices, the next mesh's face (0, 1, 2) becomes (100, 101, 102).
		const Eigen::Vector3i first = Eigen::Vector3i::Constant(static_cast<int>(m_backgroundVertices.size()));
		const std::vector<Eigen::Vector3d> vertices = worldVertices(*mesh);
		m_backgroundVertices.insert(m_backgroundVertices.end(), vertices.begin(), vertices.end());
		for (const Eigen::Vector3i& face : mesh->faces())
			m_backgroundFaces.push_back(face + first);
	}
	// The images in both caches contain the old background, so both are dropped.
	m_backgroundImages.clear();
	m_images.clear();
}

ProjectionMatrix SyntheticCTFromMeshAlgorithm::halved(const ProjectionMatrix& p)
{
	// Pixels 2i and 2i + 1 average into pixel i, whose centre lies at (u - 0.5) / 2.
	Eigen::Matrix3d s = Eigen::Matrix3d::Identity();
	s(0, 0) = s(1, 1) = 0.5;
	// For example, u = 6.5, midway between pixels 6 and 7, maps to 0.5 * 6.5 - 0.25 = 3.
	s(0, 2) = s(1, 2) = -0.25;
	return s * p;
}

ProjectionMatrix SyntheticCTFromMeshAlgorithm::projection(int level, int view) const
{
	if (view < 0 || view >= numberOfViews())
		return ProjectionMatrix::Zero();
	ProjectionMatrix p = m_projections[static_cast<std::size_t>(view)];
	for (int l = 0; l < level; ++l)
		p = halved(p);
	return p;
}

int SyntheticCTFromMeshAlgorithm::width(int level) const
{
	// The shift rounds down, so a width of 1025 gives 512 at level 1; a negative level counts as
	// 0.
	return std::max(1, m_width >> std::max(0, level));
}

int SyntheticCTFromMeshAlgorithm::height(int level) const
{
	return std::max(1, m_height >> std::max(0, level));
}

// The reference points into the cache, which update() and setBackground() clear; copy the pixels
// to keep them longer.
const std::vector<float>& SyntheticCTFromMeshAlgorithm::image(int level, int view)
{
	static const std::vector<float> none;
	// The bound of 16 also keeps the shifts in width() and height() within an int's bits.
	if (level < 0 || level > 16 || view < 0 || view >= numberOfViews() || m_faces.empty())
		return none;
	if (m_images.size() <= static_cast<std::size_t>(level))
		m_images.resize(static_cast<std::size_t>(level) + 1);
	auto& images = m_images[static_cast<std::size_t>(level)];
	if (images.empty())
	{
		images.resize(m_projections.size());
		for (int v = 0; v < numberOfViews(); ++v)
			images[static_cast<std::size_t>(v)] = renderPathLength(m_vertices, m_faces, projection(level, v), width(level), height(level));
		if (!m_backgroundFaces.empty())
		{
			const std::vector<std::vector<float>>& background = backgroundImages(level);
			// Path lengths along one ray add up; the sum is cached, so this runs once per fill.
			for (std::size_t v = 0; v < images.size(); ++v)
				if (images[v].size() == background[v].size())
					for (std::size_t i = 0; i < images[v].size(); ++i)
						images[v][i] += background[v][i];
		}
	}
	return images[static_cast<std::size_t>(view)];
}

const std::vector<std::vector<float>>& SyntheticCTFromMeshAlgorithm::backgroundImages(int level)
{
	if (m_backgroundImages.size() <= static_cast<std::size_t>(level))
		m_backgroundImages.resize(static_cast<std::size_t>(level) + 1);
	auto& background = m_backgroundImages[static_cast<std::size_t>(level)];
	if (background.empty())
	{
		background.resize(m_projections.size());
		for (int v = 0; v < numberOfViews(); ++v)
			background[static_cast<std::size_t>(v)] = renderPathLength(m_backgroundVertices, m_backgroundFaces, projection(level, v), width(level), height(level));
	}
	return background;
}

}
