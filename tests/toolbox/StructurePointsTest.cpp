/*
 * Checks reading the points of a structure's content in world coordinates and writing them back. A
 * fixture fills one structure with several kinds of content, giving the mesh, point cloud and
 * graph different translations so that a forgotten pose shows up in the numbers. The tests read
 * through getObjectAsVector or appendObject, write through setObjectFromVector, then read again to
 * see what changed. Writes with an unsuitable number of points or with NaN must leave the stored
 * content as it was.
 */
#include "ToolboxTestSupport.h"

#include "toolbox/StructurePoints.h"

#include "host/core/Log.h"
#include "host/geometry/Graph.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <gtest/gtest.h>

namespace Talvenor {
namespace {

using AnatomyPlugin::ContentType;
using namespace AnatomyPluginUtils;

// A pure translation, so expected world points are the local ones plus (x, y, z).
Eigen::Matrix4d shift(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

// GoogleTest builds a new fixture for each test, so content overwritten in one test does not reach
// the next.
class StructurePoints : public testing::Test
{
protected:
	void SetUp() override
	{
		auto mesh = std::make_unique<Mesh>();
		// The order of these vertices matters: the tests compare whole vectors and address the
		// last vertex by index.
		mesh->setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}});
		mesh->setMatrixToWorld(shift(0, 0, 5));
		structure.meshes().set("m", std::move(mesh));
		auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 1, 1}, {2, 2, 2}});
		cloud->setMatrixToWorld(shift(1, 0, 0));
		structure.pointClouds().set("c", std::move(cloud));
		auto graph = std::make_unique<Graph>();
		graph->addNode(Eigen::Vector3d(0, 0, 0));
		graph->addNode(Eigen::Vector3d(3, 0, 0));
		graph->setMatrixToWorld(shift(0, 2, 0));
		structure.graphs().set("g", std::move(graph));
		structure.keypoints()["k"] = Eigen::Vector3d(4, 5, 6);
		structure.splines().set("s", std::make_unique<Spline>(Spline::Points{{0, 0, 0}, {1, 1, 1}}));
		structure.planes()["p"] = Eigen::Vector4d(0, 0, 1, 0);
		ImageDescriptor descriptor(PixelUByte, 10, 10, 10, 2);
		auto image = std::make_shared<SharedImage>(descriptor);
		auto* values = static_cast<unsigned char*>(image->mem()->data());
		// Starting at 1 in steps of 2 touches channel 1 only, the one used as label, and makes all
		// 1000 voxels foreground.
		for (std::int64_t e = 1; e < descriptor.numberOfElements(); e += 2)
			values[e] = 1;
		structure.images().set("i", std::make_unique<SharedImageSet>(image));
	}

	GenericAnatomicalStructure structure{"Liver"};
};

TEST_F(StructurePoints, ContentInWorldCoordinates)
{
	// Local vertices moved by the mesh's pose: (0, 0, 1) becomes (0, 0, 6).
	EXPECT_EQ(getObjectAsVector(structure, "m", ContentType::Meshes),
			  (std::vector<Eigen::Vector3d>{{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {0, 0, 6}}));
	EXPECT_EQ(getObjectAsVector(structure, "c", ContentType::PointClouds), (std::vector<Eigen::Vector3d>{{2, 1, 1}, {3, 2, 2}}));
	EXPECT_EQ(getObjectAsVector(structure, "g", ContentType::Graphs), (std::vector<Eigen::Vector3d>{{0, 2, 0}, {3, 2, 0}}));
	EXPECT_EQ(getObjectAsVector(structure, "k", ContentType::Keypoints), (std::vector<Eigen::Vector3d>{{4, 5, 6}}));
	EXPECT_EQ(getObjectAsVector(structure, "s", ContentType::Splines).size(), 2u);
	// 1000 voxels of 1 mm³: one sample, the same every time.
	const auto sample = getObjectAsVector(structure, "i", ContentType::Images);
	EXPECT_EQ(sample.size(), 1u);
	EXPECT_EQ(getObjectAsVector(structure, "i", ContentType::Images), sample);
	// Starts with three points, so appending can be told from replacing.
	std::vector<Eigen::Vector3d> points(3, Eigen::Vector3d::Zero());
	// A plane has no points to offer, and the next two keys do not exist; these calls add nothing
	// and return 0.
	EXPECT_EQ(appendObject(structure, "p", ContentType::Planes, points), 0);
	EXPECT_EQ(appendObject(structure, "d", ContentType::Deformations, points), 0);
	EXPECT_EQ(appendObject(structure, "absent", ContentType::Meshes, points), 0);
	// Returns the number of points added, not the new size: 4 here, for 3 + 4 = 7 in total. The
	// first new one is at index 3.
	EXPECT_EQ(appendObject(structure, "m", ContentType::Meshes, points), 4);
	ASSERT_EQ(points.size(), 7u);
	EXPECT_EQ(points[3], Eigen::Vector3d(0, 0, 5));
}

TEST_F(StructurePoints, WritingBackRoundTripsAndMoves)
{
	for (ContentType kind : {ContentType::Meshes, ContentType::PointClouds, ContentType::Graphs})
	{
		const std::string key = kind == ContentType::Meshes ? "m" : kind == ContentType::PointClouds ? "c" : "g";
		SCOPED_TRACE(key);
		auto points = getObjectAsVector(structure, key, kind);
		// Writing back what was read must change nothing, which holds only if the write undoes the
		// pose that the read applied.
		setObjectFromVector(structure, key, kind, points);
		EXPECT_EQ(getObjectAsVector(structure, key, kind), points);
		// Then a real move, so that a write that does nothing cannot pass.
		for (auto& p : points)
			p.z() += 10;
		setObjectFromVector(structure, key, kind, points);
		EXPECT_EQ(getObjectAsVector(structure, key, kind), points);
	}
	// The stored vertex is local: 1 + 10 = 11, while its world height is 16. The write changed the
	// geometry and kept the pose of 5.
	EXPECT_EQ(structure.meshes()["m"].value()->vertex(3), Eigen::Vector3d(0, 0, 11));
	// A spline may change its number of points, here from 2 to 5, unlike the mesh, cloud and
	// graph, which need a matching count.
	setObjectFromVector(structure, "s", ContentType::Splines, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
	EXPECT_EQ(structure.splines()["s"].value()->numberOfPoints(), 5);
}

TEST_F(StructurePoints, WrongCountsAndInvalidKeypointsChangeNothing)
{
	// World points taken before the refused writes, to compare with afterwards.
	const auto mesh = getObjectAsVector(structure, "m", ContentType::Meshes);
	const auto cloud = getObjectAsVector(structure, "c", ContentType::PointClouds);
	const auto graph = getObjectAsVector(structure, "g", ContentType::Graphs);
	Log::CaptureSink sink;
	// One point for four vertices, five for two cloud points and one for two nodes: both too few
	// and too many are refused, with one error each.
	setObjectFromVector(structure, "m", ContentType::Meshes, {{9, 9, 9}});
	setObjectFromVector(structure, "c", ContentType::PointClouds, std::vector<Eigen::Vector3d>(5, Eigen::Vector3d::Zero()));
	setObjectFromVector(structure, "g", ContentType::Graphs, {{9, 9, 9}});
	EXPECT_EQ(sink.count(Log::Error), 3);
	EXPECT_EQ(getObjectAsVector(structure, "m", ContentType::Meshes), mesh);
	EXPECT_EQ(getObjectAsVector(structure, "c", ContentType::PointClouds), cloud);
	EXPECT_EQ(getObjectAsVector(structure, "g", ContentType::Graphs), graph);

	// A keypoint takes exactly one point, so two leave the old value in place.
	setObjectFromVector(structure, "k", ContentType::Keypoints, {{1, 1, 1}, {2, 2, 2}});
	EXPECT_EQ(structure.keypoints()["k"].value(), Eigen::Vector3d(4, 5, 6));
	// Drops the earlier messages so that the next check sees only what the NaN write logs.
	sink.clear();
	// The count is right this time, so the refusal comes from the key-value store itself, as the
	// log category shows. One NaN coordinate is enough.
	setObjectFromVector(structure, "k", ContentType::Keypoints, {{1, std::nan(""), 1}});
	EXPECT_TRUE(sink.contains(Log::Error, "AnatomyPlugin.KeyValueStore", "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!"));
	EXPECT_EQ(structure.keypoints()["k"].value(), Eigen::Vector3d(4, 5, 6));
	// A valid point does get through, so the unchanged values above are due to the input and not
	// to a keypoint that cannot be written.
	setObjectFromVector(structure, "k", ContentType::Keypoints, {{1, 2, 3}});
	EXPECT_EQ(structure.keypoints()["k"].value(), Eigen::Vector3d(1, 2, 3));
}

}
}
