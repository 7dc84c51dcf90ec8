// Combines point clouds into one in world coordinates (identity matrix), in input order; normals
// (turned by each cloud's matrix) and colours carry over where any input has them. No input, a
// null cloud, or no point at all end with status Error, a level-4 message in
// "Processing.CombinePointClouds" and no output.
#pragma once

#include "host/core/Algorithm.h"

#include <memory>
#include <vector>

namespace Talvenor {

class PointCloud;

class CombinePointCloudsAlgorithm : public Algorithm
{
public:
	// The clouds must outlive the algorithm.
	explicit CombinePointCloudsAlgorithm(std::vector<PointCloud*> clouds);
	~CombinePointCloudsAlgorithm() override;

	void compute() override;
	OwningDataList takeOutput() override;

private:
	std::vector<PointCloud*> m_clouds;
	std::unique_ptr<PointCloud> m_output;
};

}
