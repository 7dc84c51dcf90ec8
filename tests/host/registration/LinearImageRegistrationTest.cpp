// The linear image registration on label images: the moving image holds the same voxels as the
// fixed one, only placed elsewhere, so the exact placement is the metric's minimum and must be
// found, whatever the image's few voxels make of a pyramid and whatever its size.
#include "tests/support/Similarity.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/LinearImageRegistration.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

using namespace Talvenor;

namespace {

using TestSupport::turn;

// 8 x 8 x 4 voxels of 5 mm: 1 inside an octahedron of half-widths 20, 15 and 12 mm about the
// image's centre, 0 outside; placed by `placement`.
std::unique_ptr<SharedImageSet> octahedronLabel(const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, 8, 8, 4), true);
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 8; ++y)
			for (int x = 0; x < 8; ++x)
			{
				const Eigen::Vector3d p = 5.0 * (Eigen::Vector3d(x, y, z) - Eigen::Vector3d(3.5, 3.5, 1.5));
				image->mem()->setElement((z * 8 + y) * 8 + x, std::abs(p.x()) / 20.0 + std::abs(p.y()) / 15.0 + std::abs(p.z()) / 12.0 <= 1.0 ? 1.0 : 0.0);
			}
	image->setSpacing({5.0, 5.0, 5.0}, true);
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

// n^3 voxels of 1 mm about the placement's origin: 1 inside an ellipsoid of semi-axes 0.35n, 0.25n
// and 0.2n about the centre or inside a ball of radius 0.12n about the centre + (0.2n, 0.15n,
// 0.1n), 0 elsewhere.
std::unique_ptr<SharedImageSet> ellipsoidAndBallLabel(int n, const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
	const Eigen::Vector3d ball = 0.01 * n * Eigen::Vector3d(20, 15, 10);
	std::int64_t index = 0;
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d p = Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(0.5 * n - 0.5);
				const bool inside = p.cwiseQuotient(0.01 * n * Eigen::Vector3d(35, 25, 20)).squaredNorm() <= 1.0 || (p - ball).norm() <= 0.12 * n;
				image->mem()->setElement(index++, inside ? 1.0 : 0.0);
			}
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

}

// Label images of a size on each side of 32 voxels, turned through their centre by up to 15
// degrees and shifted: the registered placement is the fixed one within 0.1 degrees, 0.001 of
// scale and 0.1 mm over a 40 mm box about the centre.
TEST(LinearImageRegistration, TurnedLabelImagesOfEverySizeComeBack)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	struct Case
	{
		Eigen::Vector3d axis;
		double degrees;
		Eigen::Vector3d shift;
		bool similarity;  // also registered without the affine stage
	};
	const Case cases[] = {
		{Eigen::Vector3d::UnitZ(), 10, {1.5, -1, 0.5}, true},
		{Eigen::Vector3d::UnitX(), 10, {1.5, -1, 0.5}, false},
		{Eigen::Vector3d(1, 1, 0), 15, {1.5, -1, 0.5}, false},
		{Eigen::Vector3d(1, -2, 3), 15, {3, 4, 0}, false},
	};
	for (const int n : {24, 40})
		for (const Case& c : cases)
			for (const bool affine : {true, false})
			{
				if (!affine && !c.similarity)
					continue;
				SCOPED_TRACE(std::to_string(n) + " voxels, " + std::to_string(c.degrees) + " degrees about (" + std::to_string(c.axis.x()) + ", " +
					std::to_string(c.axis.y()) + ", " + std::to_string(c.axis.z()) + ")" + (affine ? ", affine" : ", similarity"));
				const auto fixed = ellipsoidAndBallLabel(n, home);
				const auto moving = ellipsoidAndBallLabel(n, turn(c.axis, c.degrees, centre, c.shift) * home);
				LinearImageRegistration registration(fixed.get(), moving.get());
				registration.setAffine(affine);
				ASSERT_EQ(registration.compute(), 0) << registration.error();
				const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
				const Eigen::Matrix3d linear = relative.topLeftCorner<3, 3>();
				const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
				EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose())).angle() * 180.0 / M_PI, 0.1);
				EXPECT_NEAR(std::cbrt(linear.determinant()), 1.0, 0.001);
				double worst = 0.0;
				for (int corner = 0; corner < 8; ++corner)
				{
					const Eigen::Vector3d p = centre + Eigen::Vector3d(corner & 1 ? 20 : -20, corner & 2 ? 20 : -20, corner & 4 ? 20 : -20);
					worst = std::max(worst, ((relative * p.homogeneous()).head<3>() - p).norm());
				}
				EXPECT_LT(worst, 0.1);
			}
}

// Turns beyond a quarter, up to a half turn, come back too: the search starts from the flip of
// the moment axes that matches the images, not from the flip nearest no turn.
TEST(LinearImageRegistration, LabelImagesTurnedUpToAHalfTurnComeBack)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const std::pair<Eigen::Vector3d, double> turns[] = {{Eigen::Vector3d::UnitX(), 120}, {Eigen::Vector3d::UnitZ(), 180}, {Eigen::Vector3d(1, -2, 0.5), 150}};
	for (const auto& [axis, degrees] : turns)
	{
		SCOPED_TRACE(std::to_string(degrees) + " degrees about (" + std::to_string(axis.x()) + ", " + std::to_string(axis.y()) + ", " + std::to_string(axis.z()) + ")");
		const auto fixed = ellipsoidAndBallLabel(24, home);
		const auto moving = ellipsoidAndBallLabel(24, turn(axis, degrees, centre, {2, -1, 1}) * home);
		LinearImageRegistration registration(fixed.get(), moving.get());
		registration.setAffine(false);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d p = centre + Eigen::Vector3d(corner & 1 ? 20 : -20, corner & 2 ? 20 : -20, corner & 4 ? 20 : -20);
			EXPECT_LT(((relative * p.homogeneous()).head<3>() - p).norm(), 0.1);
		}
	}
}

TEST(LinearImageRegistration, IdenticalLabelVoxelsPlacedElsewhereComeBackExactly)
{
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), {0, 0, 30});
	struct Case
	{
		const char* what;
		Eigen::Matrix4d motion;
	};
	const Case cases[] = {
		{"10 degrees about z through the centre", turn(Eigen::Vector3d::UnitZ(), 10, {0, 0, 30}, {0, 0, 0})},
		{"10 degrees about z off the centre, shifted", turn(Eigen::Vector3d::UnitZ(), 10, {7, -4, 33}, {2, -1.5, 1})},
		{"15 degrees about x, shifted", turn(Eigen::Vector3d::UnitX(), 15, {0, 3, 30}, {-3, 4, 2})},
		{"15 degrees about y, shifted", turn(Eigen::Vector3d::UnitY(), 15, {-5, 0, 28}, {4, -3, 2})},
		{"12 degrees about a slanted axis, shifted 5 mm", turn(Eigen::Vector3d(1, 2, 3), 12, {3, 3, 33}, {0, 0, 5})},
	};
	for (const Case& c : cases)
		for (const bool affine : {true, false})
		{
			SCOPED_TRACE(std::string(c.what) + (affine ? ", affine" : ", similarity"));
			const auto fixed = octahedronLabel(home);
			const auto moving = octahedronLabel(c.motion * home);
			LinearImageRegistration registration(fixed.get(), moving.get());
			registration.setAffine(affine);
			ASSERT_EQ(registration.compute(), 0) << registration.error();
			// Where the registered image stands relative to the fixed one.
			const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
			const Eigen::Matrix3d linear = relative.topLeftCorner<3, 3>();
			const double scale = std::cbrt(linear.determinant());
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
			const double degrees = Eigen::AngleAxisd(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose())).angle() * 180.0 / M_PI;
			// The voxel centres' mean distance from where they belong.
			double distance = 0.0;
			const ImageDescriptorWorld grid = fixed->get(0)->descriptorWorld();
			for (int z = 0; z < 4; ++z)
				for (int y = 0; y < 8; ++y)
					for (int x = 0; x < 8; ++x)
					{
						const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
						distance += ((relative * p.homogeneous()).head<3>() - p).norm() / 256.0;
					}
			EXPECT_LT(degrees, 0.1);
			EXPECT_NEAR(scale, 1.0, 0.001);
			EXPECT_LT(distance, 0.05);
		}
}
