#include "ProcessingTestSupport.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/DistanceVolumeAlgorithm.h"
#include "host/processing/MeshRasterisation.h"
#include "host/processing/TriangleDistance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace Talvenor {
namespace {

// The signed distance to a sphere of radius 8 placed by its matrix: negative inside, in
// millimetres, accurate to about a voxel near the surface and to one and a half elsewhere.
TEST(DistanceVolumeAlgorithm, SignedDistanceToASphere)
{
	auto mesh = ProcessingTest::makeEllipsoid(8, 8, 8, 48, 96);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(-20, 5, 40);
	mesh->setMatrixToWorld(pose);
	for (bool isSigned : {true, false})
	{
		SCOPED_TRACE(isSigned);
		DistanceVolumeAlgorithm algorithm(mesh.get());
		algorithm.p_resolution.setValue(0.5f);
		algorithm.p_signed.setValue(isSigned);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		auto set = algorithm.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(set);
		const SharedImage& image = *set->get(0);
		EXPECT_EQ(image.descriptor().pixelType, PixelFloat);
		EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d::Constant(0.5));
		const ImageDescriptorWorld grid = image.descriptorWorld();
		// The margin keeps the zero level inside the grid.
		EXPECT_GE(grid.width * 0.5, 16.0 + 2 * DistanceVolumeAlgorithm::margin * 0.5);
		const float* values = static_cast<const TypedImage<float>*>(image.mem())->pointer();
		double worst = 0.0, worstNearSurface = 0.0;
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					const double r = (grid.pixelToWorld(Eigen::Vector3d(x, y, z)) - Eigen::Vector3d(-20, 5, 40)).norm();
					const double expected = isSigned ? r - 8.0 : std::abs(r - 8.0);
					const double error = std::abs(values[grid.index(x, y, z)] - expected);
					worst = std::max(worst, error);
					if (std::abs(r - 8.0) < 1.0)
						worstNearSurface = std::max(worstNearSurface, error);
				}
		EXPECT_LT(worstNearSurface, 0.6);
		EXPECT_LT(worst, 0.75);
	}
}

// With the nearest faces asked for, the distances are the same, and each voxel near the surface
// names a face of the mesh, in the mesh's own numbering, at exactly its distance: seeded
// ellipsoids, placed by their matrices, their faces in a seeded order (the search keeps its
// triangles in an order of its own). Voxels farther out name none.
TEST(DistanceVolumeAlgorithm, NamesTheNearestFaceOfEachVoxelMeasuredExactly)
{
	std::mt19937 random(4417);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	for (int draw = 0; draw < 4; ++draw)
	{
		SCOPED_TRACE("draw " + std::to_string(draw));
		auto mesh = ProcessingTest::makeEllipsoid(4.0 + 3.0 * unit(random), 4.0 + 3.0 * unit(random), 3.0 + 3.0 * unit(random), 12, 24);
		std::vector<Eigen::Vector3i> faces = mesh->faces();
		std::shuffle(faces.begin(), faces.end(), random);
		const std::vector<Eigen::Vector3d> vertices = mesh->vertices();
		mesh->setGeometry(vertices, faces);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(6.0 * unit(random), Eigen::Vector3d(unit(random) - 0.5, unit(random) - 0.5, 1.0).normalized()).toRotationMatrix();
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(10.0 * unit(random), -5.0, 3.0);
		mesh->setMatrixToWorld(pose);

		const float spacing = 0.5f + 0.4f * static_cast<float>(unit(random));
		const ImageDescriptorWorld grid = Processing::gridAroundMesh(*mesh, spacing, DistanceVolumeAlgorithm::margin + 6, std::int64_t(1) << 24);
		ImageDescriptor d(PixelFloat, grid.dimensions(), 1);
		d.setSpacing(grid.spacing, true);
		SharedImage plain(d), named(d);
		plain.setMatrixToWorld(grid.matrixToWorld());
		named.setMatrixToWorld(grid.matrixToWorld());
		const DistanceVolumeAlgorithm routine(nullptr);
		std::vector<int> nearestFace;
		ASSERT_TRUE(routine.computeDistance(*mesh, plain));
		ASSERT_TRUE(routine.computeDistance(*mesh, named, nearestFace));
		ASSERT_EQ(static_cast<std::int64_t>(nearestFace.size()), d.numberOfPixels());
		const float* plainValues = static_cast<const TypedImage<float>*>(plain.mem())->pointer();
		const float* values = static_cast<const TypedImage<float>*>(named.mem())->pointer();
		std::vector<Eigen::Vector3d> world;
		for (const Eigen::Vector3d& v : vertices)
			world.push_back((pose * v.homogeneous()).head<3>());
		int counted = 0;
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					const std::size_t i = static_cast<std::size_t>(grid.index(x, y, z));
					ASSERT_EQ(values[i], plainValues[i]);
					const double value = std::abs(values[i]);
					if (value < 2.5 * spacing)
					{
						ASSERT_GE(nearestFace[i], 0) << x << " " << y << " " << z;
					}
					if (value > 6.0 * spacing)
					{
						ASSERT_EQ(nearestFace[i], -1) << x << " " << y << " " << z;
					}
					if (nearestFace[i] < 0)
						continue;
					ASSERT_LT(nearestFace[i], static_cast<int>(faces.size()));
					const Eigen::Vector3i& f = faces[static_cast<std::size_t>(nearestFace[i])];
					const double toFace = std::sqrt(Processing::TriangleDistance::squaredDistanceToTriangle(
						grid.pixelToWorld(Eigen::Vector3d(x, y, z)), world[std::size_t(f[0])], world[std::size_t(f[1])], world[std::size_t(f[2])]));
					ASSERT_NEAR(toFace, value, 1e-4) << x << " " << y << " " << z;
					++counted;
				}
		EXPECT_GT(counted, 1000);
	}
}

// The routine rasterises only around the mesh and measures the inside on the mesh's box. Against
// the definition on the whole grid, by brute force: an outside voxel holds the distance to the
// nearest inside voxel centre less 0.3 of the smallest spacing; an inside voxel holds that offset
// less the distance to the nearest outside voxel centre, voxels beyond the grid counting as
// outside; without any inside voxel every voxel holds the length of the grid's extent. Near the
// surface (where both that value and the exact distance lie within 3 + 1.5 voxels) a voxel holds
// instead its exact distance to the triangles, signed by the rasterised inside.
TEST(DistanceVolumeAlgorithm, GridRoutineMatchesItsDefinitionWhereverTheMeshLies)
{
	struct Case
	{
		const char* what;
		Eigen::Vector3d centre;
		double radius;
		double turn;  // about z, radians
	};
	// The grid spans about (-10, 10) x (-9, 9) x (-6, 6) mm around the origin.
	const Case cases[] = {
		{"inside the grid", {0.5, -0.3, 0.2}, 5.0, 0.0},
		{"cut by a corner", {9.0, 8.0, 5.0}, 6.0, 0.0},
		{"cut by a face of a turned grid", {0.0, 0.0, 6.5}, 5.0, 0.5},
		{"beyond the grid", {40.0, 0.0, 0.0}, 5.0, 0.0},
		{"around the whole grid", {0.0, 0.0, 0.0}, 30.0, 0.3},
	};
	ImageDescriptor d(PixelFloat, 20, 15, 13);
	d.setSpacing(Eigen::Vector3d(1.0, 1.2, 0.9), true);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto mesh = ProcessingTest::makeEllipsoid(c.radius, c.radius, c.radius, 24, 48);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 1>(0, 3) = c.centre;
		mesh->setMatrixToWorld(pose);
		Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
		turned.topLeftCorner<3, 3>() = Eigen::AngleAxisd(c.turn, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		SharedImage distance(d);
		distance.setMatrixToWorld(turned);
		SharedImage work(ImageDescriptor(PixelUInt, d.width, d.height, d.slices), false);
		ASSERT_EQ(DistanceVolumeAlgorithm(nullptr).computeDistanceVolumeGPU(*mesh, work, distance, true, true), 0);

		const ImageDescriptorWorld grid = distance.descriptorWorld();
		std::vector<std::uint8_t> inside(static_cast<std::size_t>(grid.numberOfPixels()));
		ASSERT_TRUE(Processing::rasteriseMesh(*mesh, grid, inside.data()));
		const float* found = static_cast<const TypedImage<float>*>(distance.mem())->pointer();
		const bool anyInside = std::count(inside.begin(), inside.end(), 1) > 0;
		const double offset = 0.3 * 0.9;
		const double limit = (3.0 + 1.5) * 0.9;
		std::vector<Eigen::Vector3d> vertices;
		for (const Eigen::Vector3d& v : mesh->vertices())
			vertices.push_back(v + c.centre);
		double worst = 0.0, worstExact = 0.0;
		int exactVoxels = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const bool in = inside[grid.index(x, y, z)];
					double expected = grid.extent().norm();
					if (anyInside)
					{
						// Candidates: the voxels of the other class, and for an inside voxel the ring
						// of voxels just beyond the grid.
						double nearest = std::numeric_limits<double>::infinity();
						for (int w = -1; w <= d.slices; ++w)
							for (int v = -1; v <= d.height; ++v)
								for (int u = -1; u <= d.width; ++u)
								{
									const bool beyond = u < 0 || v < 0 || w < 0 || u >= d.width || v >= d.height || w >= d.slices;
									const bool candidate = in ? (beyond || !inside[grid.index(u, v, w)]) : (!beyond && inside[grid.index(u, v, w)]);
									if (candidate)
										nearest = std::min(nearest, Eigen::Vector3d((u - x) * 1.0, (v - y) * 1.2, (w - z) * 0.9).norm());
								}
						expected = in ? offset - nearest : nearest - offset;
					}
					const float value = found[grid.index(x, y, z)];
					double exact = std::numeric_limits<double>::infinity();
					for (const Eigen::Vector3i& f : mesh->faces())
						exact = std::min(exact, Processing::TriangleDistance::squaredDistanceToTriangle(grid.pixelToWorld(Eigen::Vector3d(x, y, z)),
																										 vertices[f[0]], vertices[f[1]], vertices[f[2]]));
					exact = in ? -std::sqrt(exact) : std::sqrt(exact);
					const bool near = anyInside && std::abs(expected) <= limit && std::abs(exact) <= limit;
					// Within rounding of either limit, either value is right.
					const bool borderline = std::abs(std::abs(expected) - limit) < 1e-3 || std::abs(std::abs(exact) - limit) < 1e-3;
					if (borderline && std::abs(value - exact) < 1e-6)
						continue;
					if (near && !borderline)
					{
						++exactVoxels;
						worstExact = std::max(worstExact, std::abs(value - exact));
					}
					else
						worst = std::max(worst, std::abs(value - expected));
				}
		EXPECT_LT(worst, 1e-4);
		EXPECT_LT(worstExact, 1e-6);
		if (anyInside && c.radius < 10.0)
		{
			EXPECT_GT(exactVoxels, 100);
		}
	}
}

// A 10 mm box grown by 2.5 mm on a 1 mm grid (24 voxels a side about the origin), as masks by a
// distance threshold make it: the voxels whose distance is at most 2.5 mm are the voxel centres
// within 2.5 mm of the box, on grids shifted against the box and turned.
TEST(DistanceVolumeAlgorithm, GrownBoxHoldsTheVoxelsWithinItsDistance)
{
	auto box = std::make_unique<Mesh>();
	for (int i = 0; i < 8; ++i)
		box->addVertex(Eigen::Vector3d(i & 1 ? 5 : -5, i & 2 ? 5 : -5, i & 4 ? 5 : -5));
	// Two triangles per side, wound outwards.
	const int sides[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
	for (const auto& q : sides)
	{
		box->addFace({q[0], q[1], q[2]});
		box->addFace({q[0], q[2], q[3]});
	}
	const auto boxDistance = [](const Eigen::Vector3d& p) {
		const Eigen::Vector3d q = p.cwiseAbs() - Eigen::Vector3d::Constant(5.0);
		return q.cwiseMax(0.0).norm() + std::min(q.maxCoeff(), 0.0);
	};
	struct Case
	{
		const char* what;
		Eigen::Vector3d shift;
		double turn;
	};
	// Shifts keep voxel centres off the grown box's faces, where the count would hang on rounding.
	const Case cases[] = {{"aligned", {0.25, 0.1, -0.15}, 0.0}, {"shifted", {0.3, -0.45, 0.1}, 0.0}, {"turned", {0.2, 0.1, -0.3}, 0.4}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ImageDescriptor d(PixelFloat, 24, 24, 24);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(c.turn, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
		pose.topRightCorner<3, 1>() = c.shift;
		SharedImage distance(d);
		distance.setMatrixToWorld(pose);
		SharedImage work(ImageDescriptor(PixelUInt, d.width, d.height, d.slices), false);
		ASSERT_EQ(DistanceVolumeAlgorithm(nullptr).computeDistanceVolumeGPU(*box, work, distance, true, true), 0);
		const ImageDescriptorWorld grid = distance.descriptorWorld();
		const float* found = static_cast<const TypedImage<float>*>(distance.mem())->pointer();
		int masked = 0, within = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					masked += found[grid.index(x, y, z)] <= 2.5f;
					within += boxDistance(grid.pixelToWorld(Eigen::Vector3d(x, y, z))) <= 2.5 + 1e-9;
				}
		EXPECT_GT(within, 2500);
		EXPECT_NEAR(masked, within, 0.005 * within);
	}
}

TEST(DistanceVolumeAlgorithm, RefusesWhatItCannotMeasure)
{
	auto mesh = ProcessingTest::makeEllipsoid(4, 4, 4, 8, 16);
	Mesh noFaces;
	struct Case
	{
		const char* what;
		const Mesh* mesh;
		float resolution;
	};
	const Case cases[] = {
		{"no mesh", nullptr, 1.0f},
		{"no faces", &noFaces, 1.0f},
		{"negative resolution", mesh.get(), -1.0f},
		{"infinite resolution", mesh.get(), std::numeric_limits<float>::infinity()},
		{"too fine", mesh.get(), 1e-4f},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Log::CaptureSink sink;
		DistanceVolumeAlgorithm algorithm(c.mesh);
		algorithm.p_resolution.setValue(c.resolution);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(algorithm.takeOutput().count(), 0);
		EXPECT_GE(sink.count(Log::Error), 1);
	}
	// The routine itself takes only single-channel float images.
	DistanceVolumeAlgorithm routine(nullptr);
	SharedImage bytes(ImageDescriptor(PixelUByte, 4, 4, 4));
	EXPECT_FALSE(routine.computeDistance(*mesh, bytes));
}

}
}
