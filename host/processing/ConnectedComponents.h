// Connected components of a triangle mesh: faces that share a vertex belong to one component.
// Components are numbered in the order of their first face; vertices without a face belong to none.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace Talvenor {
class Mesh;
}

namespace Talvenor::MeshProcessing::ConnectedComponents {

struct ConnectedComponentInfo
{
	unsigned int label = 0;
	int numberOfFaces = 0;
	int numberOfVertices = 0;
	// The component's size: its number of vertices.
	float size = 0.0f;
};

// One label per face, and one record per component (record i has label i).
std::pair<std::vector<unsigned int>, std::vector<ConnectedComponentInfo>> labelConnectedComponents(const Mesh& mesh);

// One new mesh per record, holding the faces of that label and their vertices (in ascending
// original order) with the mesh's matrix. Empty when the labels do not match the faces.
std::vector<std::unique_ptr<Mesh>> splitConnectedComponents(const Mesh& mesh, const std::vector<unsigned int>& labels,
															 const std::vector<ConnectedComponentInfo>& components);

}
