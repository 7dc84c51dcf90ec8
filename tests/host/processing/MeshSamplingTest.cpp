// Connected components of meshes and the seeded, area-weighted surface sampler.
#include "host/processing/ConnectedComponents.h"
#include "host/processing/MeshToPointCloudAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using namespace MeshProcessing::ConnectedComponents;

// Two triangles sharing a vertex, a separate quad, and an isolated vertex.
std::unique_ptr<Mesh> threeParts()
{
	auto mesh = std::make_unique<Mesh>();
	// Vertices 0 to 4 belong to the two triangles, 5 to no face, and 6 to 9 to the quad. The faces
	// are interleaved and the quad's come first, so labels follow face order rather than vertex
	// order.
	mesh->setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {9, 9, 9}, {10, 0, 0}, {12, 0, 0}, {12, 1, 0}, {10, 1, 0}},
					  {{6, 7, 8}, {0, 1, 2}, {6, 8, 9}, {0, 3, 4}});
	// Lifts the mesh by 5 in z, so that samples taken in world coordinates differ from the stored
	// vertices.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(2, 3) = 5.0;
	mesh->setMatrixToWorld(pose);
	return mesh;
}

TEST(ConnectedComponents, LabelsFacesByFirstFaceAndSplits)
{
	const auto mesh = threeParts();
	const auto [labels, components] = labelConnectedComponents(*mesh);
	EXPECT_EQ(labels, (std::vector<unsigned int>{0, 1, 0, 1}));
	ASSERT_EQ(components.size(), 2u);
	EXPECT_EQ(components[0].numberOfFaces, 2);
	EXPECT_EQ(components[0].numberOfVertices, 4);
	EXPECT_EQ(components[1].numberOfVertices, 5);
	EXPECT_EQ(components[1].size, 5.0f);

	const auto parts = splitConnectedComponents(*mesh, labels, components);
	ASSERT_EQ(parts.size(), 2u);
	EXPECT_EQ(parts[0]->vertices(), (std::vector<Eigen::Vector3d>{{10, 0, 0}, {12, 0, 0}, {12, 1, 0}, {10, 1, 0}}));
	// The quad's vertices 6 to 9 become 0 to 3 in its own mesh, so face {6, 8, 9} turns into {0,
	// 2, 3}.
	EXPECT_EQ(parts[0]->faceVertices(1), Eigen::Vector3i(0, 2, 3));
	EXPECT_EQ(parts[1]->numberOfFaces(), 2);
	EXPECT_EQ(parts[1]->matrixToWorld(), mesh->matrixToWorld());
	// One label for four faces does not match the mesh, and the split returns nothing.
	EXPECT_TRUE(splitConnectedComponents(*mesh, {0}, components).empty());
	EXPECT_TRUE(labelConnectedComponents(Mesh()).second.empty());
}

TEST(MeshToPointCloudAlgorithm, SamplesTheWorldSurfaceReproducibly)
{
	auto mesh = threeParts();
	const auto sample = [&](int perVertex, double minimumArea) {
		// A new sampler for each call, so equal point lists cannot come from state kept in the
		// object.
		MeshToPointCloudAlgorithm sampler(mesh.get());
		sampler.p_samplesPerVertex = perVertex;
		sampler.p_minimumFaceArea = minimumArea;
		sampler.compute();
		OwningDataList output = sampler.takeOutput();
		std::unique_ptr<PointCloud> cloud = output.extractFirst<PointCloud>();
		return std::make_pair(sampler.status(), cloud ? cloud->takeData() : std::vector<Eigen::Vector3d>());
	};
	const auto [status, points] = sample(100, 0.0);
	EXPECT_EQ(status, Algorithm::Success);
	// 10 vertices times 100 samples; the isolated vertex counts too.
	ASSERT_EQ(points.size(), 1000u);
	EXPECT_EQ(sample(100, 0.0).second, points);
	// The quad has twice the area of the two triangles together: about 2/3 of the samples.
	int onQuad = 0;
	for (const Eigen::Vector3d& p : points)
	{
		EXPECT_DOUBLE_EQ(p.z(), 5.0);
		// The quad spans x from 10 to 12 while the triangles end at x = 1, so x alone tells them
		// apart.
		onQuad += p.x() >= 10.0;
	}
	EXPECT_NEAR(onQuad / 1000.0, 2.0 / 3.0, 0.05);
	// Faces below the area threshold are never drawn; none left, or no samples, is an error.
	for (const Eigen::Vector3d& p : sample(100, 0.6).second)
		EXPECT_GE(p.x(), 10.0);
	Log::CaptureSink log;
	// The largest face has area 1, so a threshold of 2 leaves none to draw from.
	EXPECT_EQ(sample(1, 2.0).first, Algorithm::Error);
	EXPECT_EQ(sample(0, 0.0).first, Algorithm::Error);
	EXPECT_EQ(log.count(4), 2);
}

}
}
