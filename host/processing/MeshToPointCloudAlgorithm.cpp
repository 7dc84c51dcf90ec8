/*
 * Samples a surface by listing the usable faces with a running sum of their world areas, then
 * looking up a random number in that sum for each point. The faces and their sums are two parallel
 * lists, filled together and searched as one. Points gather in a local list that becomes m_output
 * at the end.
 */
#include "host/processing/MeshToPointCloudAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Random.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>

namespace Talvenor {

namespace {

const char* const kMeshToPointCloudAlgorithmCategory = "Processing.MeshToPointCloud";

}

MeshToPointCloudAlgorithm::MeshToPointCloudAlgorithm(Mesh* mesh)
	: m_mesh(mesh)
{
}

MeshToPointCloudAlgorithm::~MeshToPointCloudAlgorithm() = default;

void MeshToPointCloudAlgorithm::compute()
{
	m_output.reset();
	setStatus(Error);
	if (!m_mesh)
	{
		Log::error(kMeshToPointCloudAlgorithmCategory, "No mesh to sample");
		return;
	}
	// Widened before the multiplication, so that a large mesh does not overflow int. A mesh
	// without vertices gives 0 and is refused below.
	const long long samples = static_cast<long long>(p_samplesPerVertex.value()) * m_mesh->numberOfVertices();
	if (samples < 1)
	{
		Log::error(kMeshToPointCloudAlgorithmCategory, "Nothing to sample: " + std::to_string(samples) + " samples asked for");
		return;
	}
	const Eigen::Matrix4d toWorld = m_mesh->matrixToWorld();
	std::vector<std::array<Eigen::Vector3d, 3>> faces;
	std::vector<double> cumulativeArea;
	double total = 0.0;
	for (int f = 0; f < m_mesh->numberOfFaces(); ++f)
	{
		const Eigen::Vector3i face = m_mesh->faceVertices(f);
		// Faces that refer to missing vertices are skipped before a vertex is read.
		if ((face.array() < 0).any() || (face.array() >= m_mesh->numberOfVertices()).any())
			continue;
		std::array<Eigen::Vector3d, 3> corners;
		for (int c = 0; c < 3; ++c)
			corners[static_cast<std::size_t>(c)] = (toWorld * m_mesh->vertex(face(c)).homogeneous()).head<3>();
		const double area = 0.5 * (corners[1] - corners[0]).cross(corners[2] - corners[0]).norm();
		// Written as !(area > 0.0) to drop degenerate faces even when the minimum is 0.
		if (!std::isfinite(area) || !(area > 0.0) || area < p_minimumFaceArea.value())
			continue;
		total += area;
		faces.push_back(corners);
		cumulativeArea.push_back(total);
	}
	if (faces.empty())
	{
		Log::error(kMeshToPointCloudAlgorithmCategory, "The mesh has no face to sample from");
		return;
	}
	Random::Generator generator(20240);
	std::vector<Eigen::Vector3d> points;
	points.reserve(static_cast<std::size_t>(samples));
	for (long long i = 0; i < samples; ++i)
	{
		const double at = generator.uniformDouble(0.0, total);
		// Finds the first face whose running sum exceeds the number. With areas 1 and 3 the sums
		// are 1 and 4: 0.5 picks face 0, 1.0 and 2.5 pick face 1. The min keeps a number equal to
		// the total on the last face.
		const std::size_t f = std::min<std::size_t>(
			static_cast<std::size_t>(std::upper_bound(cumulativeArea.begin(), cumulativeArea.end(), at) - cumulativeArea.begin()), faces.size() - 1);
		// Uniform on the triangle: reflect the unit square's upper half onto the lower.
		double u = generator.uniformDouble();
		double v = generator.uniformDouble();
		if (u + v > 1.0)
		{
			// For example, (0.75, 0.5) becomes (0.25, 0.5), whose sum is within 1 again.
			u = 1.0 - u;
			v = 1.0 - v;
		}
		const auto& c = faces[f];
		points.push_back(c[0] + u * (c[1] - c[0]) + v * (c[2] - c[0]));
	}
	m_output = std::make_unique<PointCloud>(std::move(points));
	setStatus(Success);
}

OwningDataList MeshToPointCloudAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}
