// The multichannel demons' settings: every choice of forces, with the field or only its updates
// smoothed, finds a pure shift with the documented sign; unknown forces are refused and leave the
// field alone.
#include "host/core/Log.h"
#include "host/image/GlDenseDeformation.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/DemonsImageRegistration.h"

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvenor;

namespace {

constexpr int kSide = 28;

// Two channels of a smooth scene on kSide^3 voxels of 1 mm, the scene moved by shift.
std::unique_ptr<SharedImageSet> channels(const Eigen::Vector3d& shift)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int c = 0; c < 2; ++c)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, kSide, kSide, kSide), true);
		const ImageDescriptorWorld grid = image->descriptorWorld();
		std::int64_t i = 0;
		for (int z = 0; z < kSide; ++z)
			for (int y = 0; y < kSide; ++y)
				for (int x = 0; x < kSide; ++x)
				{
					const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z)) - shift;
					const double value = c == 0 ? std::exp(-(p - Eigen::Vector3d(2, -1, 1)).squaredNorm() / 30.0) + 0.6 * std::exp(-(p - Eigen::Vector3d(-4, 3, -2)).squaredNorm() / 20.0)
												: std::sin(0.3 * p.x() + 0.1 * p.z()) * std::cos(0.25 * p.y());
					image->mem()->setElement(i++, value);
				}
		set->add(image);
	}
	return set;
}

// The mean field over the central 8^3 voxels.
Eigen::Vector3d centralMean(const SharedImage& field)
{
	const ImageDescriptor& d = field.descriptor();
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	int count = 0;
	for (int z = d.slices / 2 - 4; z < d.slices / 2 + 4; ++z)
		for (int y = d.height / 2 - 4; y < d.height / 2 + 4; ++y)
			for (int x = d.width / 2 - 4; x < d.width / 2 + 4; ++x, ++count)
				for (int a = 0; a < 3; ++a)
					sum(a) += field.mem()->element(d.index(x, y, z, a));
	return sum / count;
}

}

TEST(DemonsImageRegistration, EveryForceAndSmoothingFindsTheShift)
{
	const Eigen::Vector3d shift(1.2, -0.8, 0.5);
	struct Case
	{
		int forces;
		bool fluid;
	};
	for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{0, true}})
	{
		SCOPED_TRACE(testing::Message() << "forces " << c.forces << " fluid " << c.fluid);
		auto fixed = channels(Eigen::Vector3d::Zero());
		auto moving = channels(shift);
		auto dense = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 3));
		ASSERT_TRUE(dense->hasField());
		ASSERT_TRUE(fixed->setDeformation(dense, -1));
		DemonsImageRegistration demons(moving.get(), fixed.get(), true);
		demons.p_forces.setValue(c.forces);
		demons.p_fluid.setValue(c.fluid);
		demons.p_minimumLevelSide.setValue(10);
		demons.p_numLevels.setValue(2);
		demons.compute();
		ASSERT_EQ(demons.status(), 0);
		// x -> x + u(x) takes the moving content back onto the fixed one.
		EXPECT_LE((centralMean(dense->displacementField()) + shift).norm(), 0.25);
	}
}

TEST(DemonsImageRegistration, UnknownForcesAreRefused)
{
	auto fixed = channels(Eigen::Vector3d::Zero());
	auto moving = channels(Eigen::Vector3d(1, 0, 0));
	auto dense = std::make_shared<GlDenseDeformation>(ImageDescriptor(PixelFloat, kSide, kSide, kSide, 3));
	ASSERT_TRUE(fixed->setDeformation(dense, -1));
	DemonsImageRegistration demons(moving.get(), fixed.get(), true);
	demons.p_forces.setValue(3);
	Log::CaptureSink log;
	demons.compute();
	EXPECT_NE(demons.status(), 0);
	EXPECT_TRUE(log.contains(4, "Registration.Demons", "Unknown demons forces 3"));
	EXPECT_EQ(centralMean(dense->displacementField()), Eigen::Vector3d::Zero());
}
