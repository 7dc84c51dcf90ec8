/*
 * Joins several meshes into one by mapping their vertices to world space and renumbering their
 * faces. A first pass validates the inputs and finds which attributes are needed, a second fills
 * parallel arrays, and these go into a new mesh, geometry first. The result is held until it is
 * taken out.
 */
#include "host/processing/CombineMeshesAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"

#include <Eigen/Geometry>

#include <map>
#include <tuple>

namespace Talvenor {

namespace {

const char* const kCombineMeshesAlgorithmCategory = "Processing.CombineMeshes";

}

CombineMeshesAlgorithm::CombineMeshesAlgorithm(std::vector<Mesh*> meshes)
	: m_meshes(std::move(meshes))
{
}

CombineMeshesAlgorithm::~CombineMeshesAlgorithm() = default;

void CombineMeshesAlgorithm::compute()
{
	m_output.reset();
	// Error is set up front, so each early return leaves that status and no output.
	setStatus(Error);
	if (m_meshes.empty())
	{
		Log::error(kCombineMeshesAlgorithmCategory, "No meshes to combine");
		return;
	}
	// These flags must be known before any vertex is copied: if only the last mesh has colours,
	// the earlier ones still need entries to keep the arrays aligned.
	bool anyVertexColors = false, anyFaceLabels = false, anyHalfedgeColors = false;
	int faceCount = 0;
	for (const Mesh* mesh : m_meshes)
	{
		if (!mesh)
		{
			Log::error(kCombineMeshesAlgorithmCategory, "A mesh to combine is missing");
			return;
		}
		anyVertexColors |= mesh->hasVertexColors();
		anyFaceLabels |= mesh->hasFaceLabels();
		anyHalfedgeColors |= mesh->hasHalfedgeColors();
		faceCount += mesh->numberOfFaces();
	}
	if (faceCount == 0)
	{
		Log::error(kCombineMeshesAlgorithmCategory, "The meshes to combine have no faces");
		return;
	}

	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	std::vector<Eigen::Vector4f> vertexColors, halfedgeColors;
	std::vector<unsigned> faceLabels;
	// Shared by all inputs, so vertices merge across meshes as well as within one.
	std::map<std::tuple<double, double, double>, int> merged;
	const bool merge = p_mergeVertices.value();
	for (const Mesh* mesh : m_meshes)
	{
		const Eigen::Matrix4d toWorld = mesh->matrixToWorld();
		// Maps this mesh's vertex numbers to those of the output.
		std::vector<int> index(static_cast<std::size_t>(mesh->numberOfVertices()));
		for (int i = 0; i < mesh->numberOfVertices(); ++i)
		{
			const Eigen::Vector3d p = (toWorld * mesh->vertices()[i].homogeneous()).head<3>();
			if (merge)
			{
				// The next free number is stored only for a new position. With 5 vertices so far,
				// a position first seen as number 2 yields 2 and adds nothing, so the first
				// vertex's colour stays.
				auto [it, added] = merged.try_emplace(std::make_tuple(p.x(), p.y(), p.z()), static_cast<int>(vertices.size()));
				index[i] = it->second;
				if (!added)
					continue;
			}
			else
				index[i] = static_cast<int>(vertices.size());
			vertices.push_back(p);
			if (anyVertexColors)
				vertexColors.push_back(mesh->vertexColor(i));
		}
		for (int f = 0; f < mesh->numberOfFaces(); ++f)
		{
			const Eigen::Vector3i& face = mesh->faces()[f];
			const Eigen::Vector3i renumbered(index[face[0]], index[face[1]], index[face[2]]);
			// Merging may collapse a sliver face; it would be refused as a whole mesh.
			if (renumbered[0] == renumbered[1] || renumbered[1] == renumbered[2] || renumbered[0] == renumbered[2])
				continue;
			faces.push_back(renumbered);
			if (anyFaceLabels)
				faceLabels.push_back(mesh->faceLabel(f));
			// Three colours per kept face, in corner order. They are looked up by the input's own
			// vertex and face numbers, not the renumbered ones.
			if (anyHalfedgeColors)
				for (int k = 0; k < 3; ++k)
					halfedgeColors.push_back(mesh->halfedgeColor(face[k], f));
		}
	}
	auto output = std::make_unique<Mesh>();
	if (!output->setGeometry(std::move(vertices), std::move(faces)))
	{
		Log::error(kCombineMeshesAlgorithmCategory, "The combined mesh is not valid");
		return;
	}
	if (anyVertexColors)
		output->setVertexColors(std::move(vertexColors));
	if (anyFaceLabels)
		output->setFaceLabels(std::move(faceLabels));
	if (anyHalfedgeColors)
		output->setHalfedgeColors(std::move(halfedgeColors));
	output->setName(m_meshes.front()->name());
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList CombineMeshesAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
