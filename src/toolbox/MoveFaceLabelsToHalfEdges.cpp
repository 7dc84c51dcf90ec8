/*
 * Copies face labels into half-edge colours, in place, for each labelled mesh of one collection.
 * The algorithm does not own the collection: a deletion signal clears its pointer, and compute()
 * tests that pointer before it walks the structures and their meshes.
 */
#include "toolbox/MoveFaceLabelsToHalfEdges.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/SingleInput.h"
#include "host/geometry/Mesh.h"

namespace Talvenor::AnatomicalStructureProcessing {

MoveFaceLabelsToHalfEdges::MoveFaceLabelsToHalfEdges(AnatomicalStructureCollection* collection)
	: m_collection(collection)
{
	if (collection)
		collection->signalDataDeleted.connect(&m_inputGuard, [this](const Data*) { m_collection = nullptr; });
}

MoveFaceLabelsToHalfEdges::~MoveFaceLabelsToHalfEdges() = default;

bool MoveFaceLabelsToHalfEdges::createCompatible(const DataList& data, Algorithm** out)
{
	return createFromSingleInput<AnatomicalStructureCollection>(data, out, [](auto& input) { return new MoveFaceLabelsToHalfEdges(&input); });
}

void MoveFaceLabelsToHalfEdges::compute()
{
	if (!m_collection)
	{
		Log::error("", "The collection to colour was deleted");
		setStatus(Error);
		return;
	}
	for (AnatomicalStructure* structure : m_collection->anatomicalStructures())
		for (auto& [key, entry] : structure->meshes())
		{
			// An entry may hold no mesh, hence the null test before the labels are asked for.
			Mesh* mesh = entry.value().get();
			if (!mesh || !mesh->hasFaceLabels())
				continue;
			// One change notification for the whole mesh.
			mesh->beginUpdate();
			for (int f = 0; f < mesh->numberOfFaces(); ++f)
			{
				const Eigen::Vector3i vertices = mesh->faceVertices(f);
				// Label 51 gives a first component of 0.2; a label above 255 would give more than
				// 1, as nothing clamps it here.
				const Eigen::Vector4f colour(static_cast<float>(mesh->faceLabel(f) / 255.0), 1.0f, 1.0f, 0.0f);
				for (int k = 0; k < 3; ++k)
					mesh->setHalfedgeColor(vertices[k], f, colour);
			}
			mesh->endUpdate();
		}
}

}
