// Samples a mesh's surface into a point cloud in world coordinates: "samplesPerVertex" times the
// vertex count points, drawn with a fixed seed, each face chosen with probability proportional to
// its world area and the point uniform on it. Faces below "minimumFaceArea" (mm^2) are never drawn.
// No mesh, no face to draw from or fewer than one sample end with status Error, a level-4 message
// in "Processing.MeshToPointCloud" and no output. The same mesh always gives the same points.
#pragma once

#include "host/core/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>

namespace Talvenor {

class Mesh;
class PointCloud;

class MeshToPointCloudAlgorithm : public Algorithm
{
public:
	// The mesh must outlive the algorithm.
	explicit MeshToPointCloudAlgorithm(Mesh* mesh);
	~MeshToPointCloudAlgorithm() override;

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<int> p_samplesPerVertex{"samplesPerVertex", 4, this};
	Parameter<double> p_minimumFaceArea{"minimumFaceArea", 0.0, this};

private:
	Mesh* m_mesh;
	std::unique_ptr<PointCloud> m_output;
};

}
