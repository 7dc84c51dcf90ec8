// Combines meshes into one mesh in world coordinates (identity matrix), in input order: the
// vertices of each mesh mapped by its matrix, its faces renumbered. Vertex colours, face labels
// and halfedge colours carry over where any input has them (zero for inputs without). With
// "mergeVertices" true, vertices at exactly the same world position become one.
//
// No input, a null mesh or no face at all end with status Error, a level-4 message in
// "Processing.CombineMeshes" and no output.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Mesh;

class CombineMeshesAlgorithm : public Algorithm
{
public:
	// The meshes must outlive the algorithm.
	explicit CombineMeshesAlgorithm(std::vector<Mesh*> meshes);
	~CombineMeshesAlgorithm() override;

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<bool> p_mergeVertices{"mergeVertices", true, this};

private:
	std::vector<Mesh*> m_meshes;
	std::unique_ptr<Mesh> m_output;
};

}
