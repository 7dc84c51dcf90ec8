/*
 * Groups the faces of a mesh by shared vertices and can cut the mesh into one part per group.
 * Labelling first unites the corners of each face in a union-find, then walks the faces again to
 * number the groups and count their faces and vertices. Splitting takes those labels and records
 * and builds a mesh for each record. Faces with vertex indices out of range are left out of both.
 */
#include "host/processing/ConnectedComponents.h"

#include "host/geometry/Mesh.h"

#include <numeric>

namespace Talvenor::MeshProcessing::ConnectedComponents {

namespace {

// Union-find over vertex indices, with path halving.
class DisjointSets
{
public:
	explicit DisjointSets(std::size_t n)
		: m_parent(n)
	{
		std::iota(m_parent.begin(), m_parent.end(), std::size_t(0));
	}

	std::size_t find(std::size_t i)
	{
		while (m_parent[i] != i)
		{
			// Each visited entry skips to its grandparent. In the chain 3, 2, 1, 0 a search from 3
			// links 3 to 1, moves to 1 and ends at 0.
			m_parent[i] = m_parent[m_parent[i]];
			i = m_parent[i];
		}
		return i;
	}

	void unite(std::size_t a, std::size_t b)
	{
		a = find(a);
		b = find(b);
		// The smaller root wins, so a set's root is its lowest vertex index.
		if (a != b)
			m_parent[std::max(a, b)] = std::min(a, b);
	}

private:
	std::vector<std::size_t> m_parent;
};

// Needed before the corners are used as indices into per-vertex arrays.
bool validFace(const Eigen::Vector3i& f, int vertexCount)
{
	return (f.array() >= 0).all() && (f.array() < vertexCount).all();
}

}

std::pair<std::vector<unsigned int>, std::vector<ConnectedComponentInfo>> labelConnectedComponents(const Mesh& mesh)
{
	const int vertexCount = mesh.numberOfVertices();
	DisjointSets sets(static_cast<std::size_t>(vertexCount));
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i face = mesh.faceVertices(f);
		if (!validFace(face, vertexCount))
			continue;
		// Two unions join all three corners.
		sets.unite(static_cast<std::size_t>(face(0)), static_cast<std::size_t>(face(1)));
		sets.unite(static_cast<std::size_t>(face(0)), static_cast<std::size_t>(face(2)));
	}
	std::vector<unsigned int> labels(static_cast<std::size_t>(mesh.numberOfFaces()), 0);
	std::vector<ConnectedComponentInfo> components;
	// Indexed by root vertex; -1 means that no face of that set has been met yet.
	std::vector<int> labelOfRoot(static_cast<std::size_t>(vertexCount), -1);
	std::vector<int> labelOfVertex(static_cast<std::size_t>(vertexCount), -1);
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i face = mesh.faceVertices(f);
		if (!validFace(face, vertexCount))
			continue;
		// Any corner would do, since all three have the same root. The reference lets the new
		// label be stored for later faces.
		int& label = labelOfRoot[sets.find(static_cast<std::size_t>(face(0)))];
		if (label < 0)
		{
			label = static_cast<int>(components.size());
			components.push_back({static_cast<unsigned int>(label), 0, 0, 0.0f});
		}
		labels[static_cast<std::size_t>(f)] = static_cast<unsigned int>(label);
		// Taken after the push, which may move the records in memory.
		ConnectedComponentInfo& info = components[static_cast<std::size_t>(label)];
		++info.numberOfFaces;
		// A vertex counts only at its first face, so two triangles sharing an edge give 4
		// vertices, not 6.
		for (int c = 0; c < 3; ++c)
			if (labelOfVertex[static_cast<std::size_t>(face(c))] < 0)
			{
				labelOfVertex[static_cast<std::size_t>(face(c))] = label;
				++info.numberOfVertices;
			}
	}
	for (ConnectedComponentInfo& info : components)
		info.size = static_cast<float>(info.numberOfVertices);
	return {std::move(labels), std::move(components)};
}

std::vector<std::unique_ptr<Mesh>> splitConnectedComponents(const Mesh& mesh, const std::vector<unsigned int>& labels,
															 const std::vector<ConnectedComponentInfo>& components)
{
	if (labels.size() != static_cast<std::size_t>(mesh.numberOfFaces()))
		return {};
	const int vertexCount = mesh.numberOfVertices();
	// One flag per vertex for each component, so memory grows with components times vertices.
	std::vector<std::vector<bool>> used(components.size(), std::vector<bool>(static_cast<std::size_t>(vertexCount), false));
	for (int f = 0; f < mesh.numberOfFaces(); ++f)
	{
		const Eigen::Vector3i face = mesh.faceVertices(f);
		// Labels come from the caller and may exceed the records; such faces go into no part.
		if (!validFace(face, vertexCount) || labels[static_cast<std::size_t>(f)] >= components.size())
			continue;
		for (int c = 0; c < 3; ++c)
			used[labels[static_cast<std::size_t>(f)]][static_cast<std::size_t>(face(c))] = true;
	}
	std::vector<std::unique_ptr<Mesh>> meshes;
	for (std::size_t label = 0; label < components.size(); ++label)
	{
		// Renumbers the used vertices without gaps: if 2, 5 and 7 are used, they become 0, 1 and
		// 2.
		std::vector<int> newIndex(static_cast<std::size_t>(vertexCount), -1);
		std::vector<Eigen::Vector3d> vertices;
		for (int v = 0; v < vertexCount; ++v)
			if (used[label][static_cast<std::size_t>(v)])
			{
				newIndex[static_cast<std::size_t>(v)] = static_cast<int>(vertices.size());
				vertices.push_back(mesh.vertex(v));
			}
		std::vector<Eigen::Vector3i> faces;
		for (int f = 0; f < mesh.numberOfFaces(); ++f)
		{
			const Eigen::Vector3i face = mesh.faceVertices(f);
			// Validity is tested again because a face skipped in labelling keeps label 0, which is
			// also the first component's label.
			if (validFace(face, vertexCount) && labels[static_cast<std::size_t>(f)] == label)
				faces.emplace_back(newIndex[static_cast<std::size_t>(face(0))], newIndex[static_cast<std::size_t>(face(1))],
								   newIndex[static_cast<std::size_t>(face(2))]);
		}
		auto part = std::make_unique<Mesh>();
		part->setGeometry(std::move(vertices), std::move(faces));
		// The vertices are copied without applying the matrix, so each part needs it to stay in
		// place.
		part->setMatrixToWorld(mesh.matrixToWorld());
		meshes.push_back(std::move(part));
	}
	return meshes;
}

}
