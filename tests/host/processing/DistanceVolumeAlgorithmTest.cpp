#include "ProcessingTestSupport.h"

#include "host/core/Log.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "host/processing/DistanceVolumeAlgorithm.h"

#include <gtest/gtest.h>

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
