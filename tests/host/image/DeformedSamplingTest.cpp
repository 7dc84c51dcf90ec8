// A set's deformation slot, the dense field and the resampler's convention: the deformed set
// shows at p what its image shows at p + u(p).
#include "host/core/Log.h"
#include "host/image/DeformedSampling.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Talvenor;

namespace {

// A 10x8x6 float image of 2 mm voxels whose value is a linear function of the world position.
std::unique_ptr<SharedImageSet> linearImage(const Eigen::Matrix4d& toWorld)
{
	ImageDescriptor d(PixelFloat, 10, 8, 6);
	d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(toWorld);
	auto* values = static_cast<float*>(image->mem()->data());
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (int z = 0; z < 6; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 10; ++x)
			{
				const Eigen::Vector3d p = world.pixelToWorld(Eigen::Vector3d(x, y, z));
				values[d.index(x, y, z)] = static_cast<float>(p.x() + 2.0 * p.y() - 0.5 * p.z());
			}
	return std::make_unique<SharedImageSet>(image);
}

double linear(const Eigen::Vector3d& p)
{
	return p.x() + 2.0 * p.y() - 0.5 * p.z();
}

TEST(DeformedSampling, TheSetShowsItsImageAtTheDisplacedPoint)
{
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	toWorld.col(3).head<3>() << 1, 2, 3;
	auto set = linearImage(toWorld);
	const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(1.0, -0.5, 0.25, 1.0)).head<3>();
	ASSERT_TRUE(sampleDeformed(*set, p));
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p), 1e-4);

	// A field of constant displacement u on a grid around the image.
	ImageDescriptor grid(PixelFloat, 4, 4, 4, 3);
	grid.setSpacing(Eigen::Vector3d::Constant(10.0), true);
	auto field = std::make_shared<GlDenseDeformation>(grid);
	ASSERT_TRUE(field->hasField());
	field->displacementField().setMatrixToWorld(toWorld);
	auto* u = static_cast<float*>(field->displacementField().mem()->data());
	const Eigen::Vector3d shift(1.5, -1.0, 0.5);
	for (std::int64_t i = 0; i < 64; ++i)
		for (int c = 0; c < 3; ++c)
			u[3 * i + c] = static_cast<float>(shift[c]);
	field->displacementField().setDirtyMem();
	ASSERT_TRUE(set->setDeformation(field));
	EXPECT_EQ(set->deformation(), field);
	EXPECT_LT((field->displacement(p) - shift).norm(), 1e-6);
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p + shift), 1e-4);
	// A copy of the set shares the deformation.
	EXPECT_EQ(SharedImageSet(*set).deformation(), field);

	// Outside the image's pixel centres there is nothing to show.
	EXPECT_FALSE(sampleDeformed(*set, (toWorld * Eigen::Vector4d(30.0, 0, 0, 1)).head<3>()));

	// Only index -1 exists; null detaches.
	Log::CaptureSink log;
	EXPECT_FALSE(set->setDeformation(field, 0));
	EXPECT_EQ(log.count(4), 1);
	EXPECT_EQ(set->deformation(0), nullptr);
	EXPECT_TRUE(set->setDeformation(nullptr));
	EXPECT_EQ(set->deformation(), nullptr);
	EXPECT_NEAR(*sampleDeformed(*set, p), linear(p), 1e-4);
}

TEST(DeformedSampling, FieldIsTrilinearAndTextureCoordinatesAreTexelCentres)
{
	ImageDescriptor grid(PixelFloat, 3, 2, 2, 3);
	grid.setSpacing(Eigen::Vector3d(1.0, 2.0, 4.0), true);
	GlDenseDeformation field(grid);
	SharedImage& image = field.displacementField();
	EXPECT_EQ(image.descriptor().channels, 3);
	EXPECT_EQ(image.descriptor().pixelType, PixelFloat);
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld.col(3).head<3>() << 10, 0, 0;
	image.setMatrixToWorld(toWorld);
	// u_x = world x of the voxel centre: a linear field, reproduced exactly between centres and
	// held constant beyond them.
	const ImageDescriptorWorld world = image.descriptorWorld();
	auto* u = static_cast<float*>(image.mem()->data());
	for (int z = 0; z < 2; ++z)
		for (int y = 0; y < 2; ++y)
			for (int x = 0; x < 3; ++x)
				u[grid.index(x, y, z)] = static_cast<float>(world.pixelToWorld(Eigen::Vector3d(x, y, z)).x());
	image.setDirtyMem();
	EXPECT_NEAR(field.displacement({10.3, 0.2, -1.0}).x(), 10.3, 1e-6);
	EXPECT_NEAR(field.displacement({50.0, 0.2, -1.0}).x(), 11.0, 1e-6);

	const Eigen::Matrix4d textureToWorld = image.textureToWorldMatrix();
	for (int x = 0; x < 3; ++x)
	{
		const Eigen::Vector4d t((x + 0.5) / 3.0, 0.25, 0.75, 1.0);
		EXPECT_LT(((textureToWorld * t).head<3>() - world.pixelToWorld(Eigen::Vector3d(x, 0, 1))).norm(), 1e-12);
	}
}

}
