/*
 * Joins several point clouds into one in world space. The first pass checks the inputs and
 * collects the mapped points; the second walks the clouds in the same order and writes normals and
 * colours onto the new cloud by running index. The result is held until it is taken out.
 */
#include "host/processing/CombinePointCloudsAlgorithm.h"

#include "host/core/Log.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/Geometry>

namespace Talvenor {

namespace {

const char* const kCombinePointCloudsAlgorithmCategory = "Processing.CombinePointClouds";

}

CombinePointCloudsAlgorithm::CombinePointCloudsAlgorithm(std::vector<PointCloud*> clouds)
	: m_clouds(std::move(clouds))
{
}

CombinePointCloudsAlgorithm::~CombinePointCloudsAlgorithm() = default;

void CombinePointCloudsAlgorithm::compute()
{
	m_output.reset();
	// Error stands until the end, so every early return reports failure.
	setStatus(Error);
	if (m_clouds.empty())
	{
		Log::error(kCombinePointCloudsAlgorithmCategory, "No point clouds to combine");
		return;
	}
	bool anyNormals = false, anyColors = false;
	std::vector<Eigen::Vector3d> points;
	for (const PointCloud* cloud : m_clouds)
	{
		if (!cloud)
		{
			Log::error(kCombinePointCloudsAlgorithmCategory, "A point cloud to combine is missing");
			return;
		}
		anyNormals |= cloud->hasNormals();
		anyColors |= cloud->hasColors();
		const Eigen::Matrix4d toWorld = cloud->matrixToWorld();
		for (const Eigen::Vector3d& p : cloud->points())
			points.push_back((toWorld * p.homogeneous()).head<3>());
	}
	if (points.empty())
	{
		Log::error(kCombinePointCloudsAlgorithmCategory, "The point clouds to combine have no points");
		return;
	}
	auto output = std::make_unique<PointCloud>(std::move(points));
	output->beginUpdate();
	// Runs on across clouds and advances even for points without attributes: after a cloud of 3
	// points, the next one starts at 3.
	int at = 0;
	for (const PointCloud* cloud : m_clouds)
	{
		// Normals turn by the inverse transpose, which keeps them normal under any linear part.
		const Eigen::Matrix3d turn = cloud->matrixToWorld().block<3, 3>(0, 0).inverse().transpose();
		for (int i = 0; i < cloud->size(); ++i, ++at)
		{
			// The inverse transpose also changes length, for example halving it under a scale of
			// 2, hence the normalising.
			if (anyNormals && cloud->hasNormals())
				output->setNormal(at, (turn * cloud->normal(i)).normalized());
			if (anyColors && cloud->hasColors())
				output->setColor(at, cloud->color(i));
		}
	}
	output->endUpdate();
	output->setName(m_clouds.front()->name());
	m_output = std::move(output);
	setStatus(Success);
}

OwningDataList CombinePointCloudsAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
