// The linear image registration on label images: the moving image holds the same voxels as the
// fixed one, only placed elsewhere, so the exact placement is the metric's minimum and must be
// found, whatever the image's few voxels make of a pyramid and whatever its size.
#include "tests/support/LinearAlgebra.h"
#include "tests/support/Similarity.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/LinearImageRegistration.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <random>
#include <string>
#include <vector>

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

// n^3 voxels of `spacing` mm, 1 at voxel `at` and 0 elsewhere.
std::unique_ptr<SharedImageSet> oneVoxelLabel(int n, double spacing, const Eigen::Vector3i& at, const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
	image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
	for (std::int64_t i = 0; i < std::int64_t(n) * n * n; ++i)
		image->mem()->setElement(i, 0.0);
	image->mem()->setElement((std::int64_t(at.z()) * n + at.y()) * n + at.x(), 1.0);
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

// How far `relative` carries the farthest corner of the 40 mm box about `centre`.
double worstOverTheBox(const Eigen::Matrix4d& relative, const Eigen::Vector3d& centre)
{
	double worst = 0.0;
	for (int corner = 0; corner < 8; ++corner)
	{
		const Eigen::Vector3d p = centre + Eigen::Vector3d(corner & 1 ? 20 : -20, corner & 2 ? 20 : -20, corner & 4 ? 20 : -20);
		worst = std::max(worst, ((relative * p.homogeneous()).head<3>() - p).norm());
	}
	return worst;
}

// The registered image stands where the fixed one does: `relative` (registered to fixed) turns by
// less than 0.1 degrees, scales within `scaleTolerance` of 1 and moves the 40 mm box about
// `centre` by less than 0.1 mm.
void expectInPlace(const Eigen::Matrix4d& relative, const Eigen::Vector3d& centre, double scaleTolerance)
{
	const Eigen::Matrix3d linear = relative.topLeftCorner<3, 3>();
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
	EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose())).angle() * 180.0 / M_PI, 0.1);
	EXPECT_NEAR(std::cbrt(linear.determinant()), 1.0, scaleTolerance);
	EXPECT_LT(worstOverTheBox(relative, centre), 0.1);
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
				expectInPlace(moving->get(0)->matrixToWorld() * home.inverse(), centre, 0.001);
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
		EXPECT_LT(worstOverTheBox(moving->get(0)->matrixToWorld() * home.inverse(), centre), 0.1);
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

namespace {

// n x n x slices voxels of 1 mm about the placement's origin, valued at each voxel centre p
// (relative to the image's middle) by `value`.
template <class Value>
std::unique_ptr<SharedImageSet> placedImage(PixelType type, int n, int slices, const Eigen::Matrix4d& placement, Value value)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(type, n, n, slices), true);
	std::int64_t index = 0;
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
				image->mem()->setElement(index++, value(Eigen::Vector3d(x - 0.5 * n + 0.5, y - 0.5 * n + 0.5, z - 0.5 * slices + 0.5)));
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

}

// A seeded space of pairs: label maps of 12 to 48 voxels a side and 1 to 4 slices or as many as
// their side, and smooth images of as many voxels; the moving copy 0.4 to 2.5 times the size (its
// lattice scaled with it), turned through the centre by up to 15 degrees about any axis and
// shifted by up to 5 mm. Each comes back within 0.1 degrees, 0.002 of scale and 0.1 mm over a
// 40 mm box about the centre.
TEST(LinearImageRegistration, ImagesOfAnySizeScaleAndThicknessComeBack)
{
	std::mt19937 random(20261214);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	for (int i = 0; i < 24; ++i)
	{
		const bool label = i % 3 != 2;
		const int n = 12 + static_cast<int>(std::lround(18.0 * (1.0 + unit(random))));
		const int slices = label && i % 2 == 0 ? 1 + static_cast<int>(std::lround(1.5 * (1.0 + unit(random)))) : n;
		const double scale = std::exp(0.5 * (std::log(0.4) + std::log(2.5)) + 0.5 * (std::log(2.5) - std::log(0.4)) * unit(random));
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		const double degrees = 15.0 * std::abs(unit(random));
		const Eigen::Vector3d shift = 5.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)) / std::sqrt(3.0);
		Eigen::Matrix4d motion = turn(axis, degrees, centre, shift);
		motion.topLeftCorner<3, 3>() *= scale;
		motion.topRightCorner<3, 1>() = centre + shift - motion.topLeftCorner<3, 3>() * centre;
		const bool affine = i % 4 < 2;
		SCOPED_TRACE(std::string(label ? "label map " : "smooth image ") + std::to_string(n) + "x" + std::to_string(n) + "x" + std::to_string(slices) + ", scale " +
			std::to_string(scale) + ", " + std::to_string(degrees) + " degrees" + (affine ? ", affine" : ", similarity"));
		const double r = 0.01 * n;
		const auto labels = [r](const Eigen::Vector3d& p) {
			if ((p - r * Eigen::Vector3d(20, 15, 0)).norm() <= 12.0 * r)
				return 2.0;
			return p.head<2>().cwiseQuotient(r * Eigen::Vector2d(35, 25)).squaredNorm() + p.z() * p.z() / (400.0 * r * r) <= 1.0 ? 1.0 : 0.0;
		};
		const auto smooth = [r](const Eigen::Vector3d& p) {
			// Two round blobs and an elongated one off the line through them: no turn leaves it alike.
			const Eigen::Vector3d q = (p - r * Eigen::Vector3d(0, 16, -6)) / r;
			return std::exp(-(p - r * Eigen::Vector3d(10, -5, 4)).squaredNorm() / (600.0 * r * r)) + 0.6 * std::exp(-(p + r * Eigen::Vector3d(15, -12, 8)).squaredNorm() / (200.0 * r * r)) +
				0.5 * std::exp(-(q.x() * q.x() / 400.0 + q.y() * q.y() / 40.0 + q.z() * q.z() / 90.0));
		};
		const PixelType type = label ? PixelUByte : PixelFloat;
		const auto fixed = label ? placedImage(type, n, slices, home, labels) : placedImage(type, n, slices, home, smooth);
		const auto moving = label ? placedImage(type, n, slices, motion * home, labels) : placedImage(type, n, slices, motion * home, smooth);
		LinearImageRegistration registration(fixed.get(), moving.get());
		registration.setAffine(affine);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		expectInPlace(moving->get(0)->matrixToWorld() * home.inverse(), centre, 0.002);
	}
}

// Images too thin to place in 3-D that are not label maps (a label map ends where its labels do,
// an image of intensities is unknown beyond its edge): the registration says what they cannot
// determine, in its own words, and leaves the moving placement as it was.
TEST(LinearImageRegistration, AnImageTooThinToPlaceIsRefusedInWords)
{
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), {0, 0, 30});
	const auto smooth = [](const Eigen::Vector3d& p) { return std::exp(-(p - Eigen::Vector3d(4, -2, 0)).squaredNorm() / 60.0); };
	for (const int slices : {1, 3})
	{
		SCOPED_TRACE(std::to_string(slices) + " slices");
		const Eigen::Matrix4d motion = turn(Eigen::Vector3d::UnitZ(), 10, {0, 0, 30}, {1, 2, 0}) * home;
		const auto fixed = placedImage(PixelFloat, 40, slices, home, smooth);
		const auto moving = placedImage(PixelFloat, 40, slices, motion, smooth);
		LinearImageRegistration registration(fixed.get(), moving.get());
		EXPECT_EQ(registration.compute(), 1);
		EXPECT_NE(registration.error().find("only " + std::to_string(slices) + (slices == 1 ? " voxel" : " voxels") + " thick along an axis, too few to determine how it turns out of that plane"),
			std::string::npos)
			<< registration.error();
		EXPECT_EQ(registration.error().find("less than 4"), std::string::npos) << registration.error();
		EXPECT_EQ(moving->get(0)->matrixToWorld(), motion);
	}
}

// The affine stage keeps what only an affine map matches, and leaves alone what merely differs in
// how two lattices sample the same content. A label map stretched by 1.1 along x (the same voxels
// on a stretched lattice) comes back to within 0.01 mm; a label map drawn afresh on its own lattice
// with its content turned by 10 degrees and shifted comes back to within half a voxel over a 40 mm
// box, not sheared by the fit of its staircase.
TEST(LinearImageRegistration, TheAffineStageKeepsAStretchButNotTheLatticesDifferences)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const int n = 32;
	const auto labels = [](const Eigen::Vector3d& p) {
		if ((p - Eigen::Vector3d(6.4, 4.8, 3.2)).norm() <= 3.84)
			return 2.0;
		return p.cwiseQuotient(Eigen::Vector3d(11.2, 8, 6.4)).squaredNorm() <= 1.0 ? 1.0 : 0.0;
	};
	{
		SCOPED_TRACE("stretched by 1.1 along x");
		Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
		stretch(0, 0) = 1.1;
		const auto fixed = placedImage(PixelUByte, n, n, home, labels);
		const auto moving = placedImage(PixelUByte, n, n, home * stretch, labels);
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		EXPECT_LT(worstOverTheBox(moving->get(0)->matrixToWorld() * home.inverse(), centre), 0.01);
	}
	{
		SCOPED_TRACE("drawn afresh, turned and shifted");
		// The moving image, on the fixed lattice, shows at p the fixed content at motion^-1 p.
		const Eigen::Matrix4d motion = turn(Eigen::Vector3d(1, 1, 0), 10, Eigen::Vector3d::Zero(), {1.5, -1, 0.5});
		const Eigen::Matrix4d back = motion.inverse();
		const auto fixed = placedImage(PixelUByte, n, n, home, labels);
		const auto moving = placedImage(PixelUByte, n, n, home, [&](const Eigen::Vector3d& p) { return labels((back * p.homogeneous()).head<3>()); });
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		// Registered, the moving image stands where the motion's inverse puts the fixed lattice.
		EXPECT_LT(worstOverTheBox(moving->get(0)->matrixToWorld() * (home * back).inverse(), centre), 0.5);
	}
}

// A small label map (an ellipsoid of semi-axes 12, 8 and 6 mm with a ball of 3 mm beside it, on
// 1.25 mm voxels) and its moving copy drawn afresh on an axis-aligned lattice of its own, turned
// by 150 to 180 degrees about any axis, shifted, and scaled by 0.99 to 1.01, then placed on the
// fixed one by the centres of mass as a caller does. The staircases of two lattices differ by
// more than a fifth of the misfit left at the true placement, and the affine stage fitted to them
// turned the result by several degrees from the similarity; the result must stay within half a
// voxel over the content's box and turn less than 3 degrees from the truth. The first case is a
// seen one that came back 9 degrees off.
TEST(LinearImageRegistration, ASmallLabelMapTurnedNearlyAHalfTurnIsNotTurnedByTheAffineStage)
{
	const double spacing = 1.25;
	const Eigen::Vector3d centre(0, 0, 30);
	const auto content = [&centre](const Eigen::Vector3d& p) {
		const Eigen::Vector3d q = p - centre;
		return q.cwiseQuotient(Eigen::Vector3d(12, 8, 6)).squaredNorm() <= 1.0 || (q - Eigen::Vector3d(9, 0, 4)).norm() <= 3.0 ? 1.0 : 0.0;
	};
	// n^3 voxels of `spacing`, axis-aligned, their middle near `middle` (off it by a share of a
	// voxel, as a lattice of its own would be), valued by the content at motion^-1 of each voxel.
	const auto drawn = [&](int n, const Eigen::Vector3d& middle, const Eigen::Matrix4d& motion) {
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
		const Eigen::Vector3d first = middle - Eigen::Vector3d::Constant((0.5 * n - 0.5 + 0.1234) * spacing);
		const Eigen::Matrix4d back = motion.inverse();
		std::int64_t index = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p = first + spacing * Eigen::Vector3d(x, y, z);
					image->mem()->setElement(index++, content((back * p.homogeneous()).head<3>()));
				}
		image->setSpacing({spacing, spacing, spacing}, true);
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.topRightCorner<3, 1>() = first + Eigen::Vector3d::Constant((0.5 * n - 0.5) * spacing);
		image->setMatrixToWorld(placement);
		return std::make_unique<SharedImageSet>(image);
	};
	// The centre of mass of a label image, in the world.
	const auto centreOfMass = [](const SharedImageSet& set) {
		const SharedImage& image = *set.get(0);
		const ImageDescriptor& d = image.descriptor();
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		double mass = 0.0;
		std::int64_t index = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const double w = image.mem()->element(index++);
					sum += w * d.spacing.cwiseProduct(Eigen::Vector3d(x - 0.5 * d.width + 0.5, y - 0.5 * d.height + 0.5, z - 0.5 * d.slices + 0.5));
					mass += w;
				}
		return (image.matrixToWorld() * (sum / mass).homogeneous()).head<3>().eval();
	};
	struct Case
	{
		Eigen::Vector3d axis;
		double degrees;
		double scale;
		Eigen::Vector3d shift;
	};
	std::vector<Case> cases{{{-0.28821751, -0.02612072, 0.95720864}, 168.50368536966232, 1.004, {-7.167, 39.672, 1.292}}};
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int i = 0; i < 12; ++i)
	{
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		const double degrees = 165.0 + 15.0 * unit(random);
		const double scale = 1.0 + 0.01 * unit(random);
		cases.push_back({axis, degrees, scale, 20.0 * Eigen::Vector3d(unit(random), unit(random), unit(random))});
	}
	const int n = 29;
	const auto fixed = drawn(n, centre, Eigen::Matrix4d::Identity());
	const Eigen::Vector3d fixedCentre = centreOfMass(*fixed);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << c.degrees << " degrees about (" << c.axis.normalized().transpose() << "), " << c.scale << " times the size");
		Eigen::Matrix4d motion = turn(c.axis, c.degrees, centre, c.shift);
		motion.topLeftCorner<3, 3>() *= c.scale;
		motion.topRightCorner<3, 1>() = centre + c.shift - motion.topLeftCorner<3, 3>() * centre;
		const int movingSize = static_cast<int>(std::ceil(n * c.scale * 1.3)) + 2;
		const auto moving = drawn(movingSize, (motion * centre.homogeneous()).head<3>(), motion);
		const Eigen::Matrix4d drawnAt = moving->get(0)->matrixToWorld();
		// Placed on the fixed one by the centres of mass.
		Eigen::Matrix4d placed = moving->get(0)->matrixToWorld();
		placed.topRightCorner<3, 1>() += fixedCentre - centreOfMass(*moving);
		moving->get(0)->setMatrixToWorld(placed);
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		// Content at fixed point q was drawn at motion q, then moved with its image by the placing
		// and the registration: the whole brings q back onto itself.
		const Eigen::Matrix4d whole = moving->get(0)->matrixToWorld() * drawnAt.inverse() * motion;
		double worst = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d q = centre + Eigen::Vector3d(corner & 1 ? 12 : -12, corner & 2 ? 8 : -8, corner & 4 ? 6 : -6);
			worst = std::max(worst, ((whole * q.homogeneous()).head<3>() - q).norm());
		}
		EXPECT_LT(worst, 0.5 * spacing);
		const Eigen::JacobiSVD<Eigen::Matrix3d> svd(whole.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
		EXPECT_LT(Eigen::AngleAxisd(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose())).angle() * 180.0 / M_PI, 3.0);
	}
}

TEST(LinearImageRegistration, ScratchNoise)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const int n = 48;
	const double r = 0.01 * n;
	const auto smooth = [r](const Eigen::Vector3d& p) {
		const Eigen::Vector3d q = (p - r * Eigen::Vector3d(0, 16, -6)) / r;
		return std::exp(-(p - r * Eigen::Vector3d(10, -5, 4)).squaredNorm() / (600.0 * r * r)) + 0.6 * std::exp(-(p + r * Eigen::Vector3d(15, -12, 8)).squaredNorm() / (200.0 * r * r)) +
			0.5 * std::exp(-(q.x() * q.x() / 400.0 + q.y() * q.y() / 40.0 + q.z() * q.z() / 90.0));
	};
	const double stretchX = std::getenv("STRETCH") ? std::atof(std::getenv("STRETCH")) : 1.06;
	const double noise = std::getenv("NOISE") ? std::atof(std::getenv("NOISE")) : 0.01;
	for (int seed = 0; seed < 3; ++seed)
	{
		std::mt19937 random(seed);
		std::normal_distribution<double> gauss(0.0, noise);
		Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
		stretch(0, 0) = stretchX;
		const auto fixed = placedImage(PixelFloat, n, n, home, [&](const Eigen::Vector3d& p) { return smooth(p) + gauss(random); });
		const auto moving = placedImage(PixelFloat, n, n, home * stretch, [&](const Eigen::Vector3d& p) { return smooth(p) + gauss(random); });
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		std::cout << "stretch " << stretchX << " noise " << noise << " seed " << seed << " worst " << worstOverTheBox(moving->get(0)->matrixToWorld() * home.inverse(), centre) << std::endl;
	}
}

namespace {

// The linear part's stretch along `direction`: how much longer it makes a unit step that way,
// relative to its mean scale.
double stretchAlong(const Eigen::Matrix3d& linear, const Eigen::Vector3d& direction)
{
	return (linear * direction.normalized()).norm() / std::cbrt(std::abs(linear.determinant()));
}

// Of two linear parts, how far apart their shapes are: the largest difference of their stretches
// along the axes and the diagonals, and their shear (a similarity has none).
double shapeApart(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
	double most = 0.0;
	for (const Eigen::Vector3d& d : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(1, 0, 1),
			 Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(1, -1, 1)})
		most = std::max(most, std::abs(stretchAlong(a, d) - stretchAlong(b, d)));
	return most;
}

}

// Smooth images of 48^3 voxels of 1 mm with independent noise of up to 2 % of their peak in each,
// the moving content drawn afresh on a lattice of its own: stretched by 2 to 10 % along an axis
// (a lattice axis or any direction), or not at all, and turned by up to 15 degrees and shifted by
// up to 3 mm. The affine stage is kept where the stretch is real: the result's stretch along every
// axis and diagonal is the true one within 0.004 (a similarity misses a stretch of 2 % by 0.02,
// and that check is shown to catch it), every point of a 40 mm box about the centre within
// 0.3 mm. Without a stretch the result is a similarity (no shear within 1e-6) within 0.3 mm.
// Without noise, every case comes back within 0.1 mm (content drawn afresh is not the same voxels).
TEST(LinearImageRegistration, TheAffineStageIsJudgedAgainstTheMisfitTheNoiseExplains)
{
	std::mt19937 random(20261215);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const int n = 48;
	// n^3 voxels of 1 mm placed by `lattice`, each valued by the content at the point `toContent`
	// takes its place relative to the lattice's middle to, plus noise: two round blobs and an
	// elongated one off the line through them. Plain arithmetic: the tests are built unoptimised.
	const auto image = [n](const Eigen::Matrix4d& lattice, const Eigen::Matrix4d& toContent, double noise, std::mt19937& draw) {
		auto out = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, n, n, n), true);
		std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
		const double r = 0.01 * n, h = 0.5 * n - 0.5;
		double m[12];
		for (int a = 0; a < 3; ++a)
			for (int b = 0; b < 4; ++b)
				m[4 * a + b] = toContent(a, b);
		std::int64_t index = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double px = x - h, py = y - h, pz = z - h;
					const double cx = m[0] * px + m[1] * py + m[2] * pz + m[3], cy = m[4] * px + m[5] * py + m[6] * pz + m[7], cz = m[8] * px + m[9] * py + m[10] * pz + m[11];
					const double ax = cx - 10 * r, ay = cy + 5 * r, az = cz - 4 * r;
					const double bx = cx + 15 * r, by = cy - 12 * r, bz = cz + 8 * r;
					const double qx = cx / r, qy = (cy - 16 * r) / r, qz = (cz + 6 * r) / r;
					const double value = std::exp(-(ax * ax + ay * ay + az * az) / (600.0 * r * r)) + 0.6 * std::exp(-(bx * bx + by * by + bz * bz) / (200.0 * r * r)) +
						0.5 * std::exp(-(qx * qx / 400.0 + qy * qy / 40.0 + qz * qz / 90.0));
					out->mem()->setElement(index++, value + (noise > 0.0 ? gauss(draw) : 0.0));
				}
		out->setMatrixToWorld(lattice);
		return std::make_unique<SharedImageSet>(out);
	};
	bool similarityChecked = false;
	for (int i = 0; i < 16; ++i)
	{
		const double noise = i % 4 == 0 ? 0.0 : 0.02 * std::abs(unit(random));
		const bool stretched = i % 2 == 0;
		const double stretch = stretched ? 1.06 + 0.04 * unit(random) : 1.0;
		const Eigen::Vector3d direction = i % 3 == 0 ? Eigen::Vector3d(unit(random), unit(random), unit(random)).normalized() : Eigen::Vector3d::Unit(i % 3);
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		const double degrees = 15.0 * std::abs(unit(random));
		const Eigen::Vector3d shift = 3.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)) / std::sqrt(3.0);
		// The motion of the content: stretched about the centre, then turned and shifted.
		Eigen::Matrix4d motion = turn(axis, degrees, centre, shift);
		const Eigen::Matrix3d stretching = Eigen::Matrix3d::Identity() + (stretch - 1.0) * direction * direction.transpose();
		motion.topLeftCorner<3, 3>() = motion.topLeftCorner<3, 3>() * stretching;
		motion.topRightCorner<3, 1>() = centre + shift - motion.topLeftCorner<3, 3>() * centre;
		const Eigen::Matrix4d back = motion.inverse();
		// The moving lattice is turned and shifted with the content, whose moved values it holds.
		const Eigen::Matrix4d movingLattice = turn(axis, degrees, centre, shift) * home;
		SCOPED_TRACE(::testing::Message() << "case " << i << ": noise " << noise << ", stretch " << stretch << " along (" << direction.transpose() << "), " << degrees
											<< " degrees");
		const auto fixed = image(home, Eigen::Matrix4d::Identity(), noise, random);
		const auto moving = image(movingLattice, home.inverse() * back * movingLattice, noise, random);
		const Eigen::Matrix4d before = moving->get(0)->matrixToWorld();
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		// Registered, the moving lattice stands where the motion's inverse puts it.
		const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * (back * movingLattice).inverse();
		const Eigen::Matrix3d found = (moving->get(0)->matrixToWorld() * before.inverse()).topLeftCorner<3, 3>();
		EXPECT_LT(worstOverTheBox(relative, centre), noise > 0.0 ? 0.3 : 0.1);
		if (stretched)
		{
			EXPECT_LT(shapeApart(found, back.topLeftCorner<3, 3>()), 0.004);
			if (!similarityChecked && stretch < 1.04)
			{
				// The check catches the similarity a dropped affine stage leaves.
				const auto again = image(movingLattice, home.inverse() * back * movingLattice, noise, random);
				LinearImageRegistration similarity(fixed.get(), again.get());
				similarity.setAffine(false);
				ASSERT_EQ(similarity.compute(), 0) << similarity.error();
				EXPECT_GT(shapeApart((again->get(0)->matrixToWorld() * before.inverse()).topLeftCorner<3, 3>(), back.topLeftCorner<3, 3>()), 0.004);
				similarityChecked = true;
			}
		}
		else
		{
			const Eigen::JacobiSVD<Eigen::Matrix3d> svd(found);
			EXPECT_LT(svd.singularValues()[0] / svd.singularValues()[2] - 1.0, 1e-6);
		}
	}
	EXPECT_TRUE(similarityChecked);
}

namespace {

// A label shape of the seeded space below: its voxels, and the turns about its middle after which
// it matches itself (the identity first).
struct LabelShape
{
	const char* name;
	int n, slices;
	double spacing;
	int (*label)(double x, double y, double z);  // mm from the image's middle
	std::vector<Eigen::Matrix3d> turnsOntoItself;
};

std::vector<Eigen::Matrix3d> halfTurnsAbout(std::initializer_list<int> axes)
{
	std::vector<Eigen::Matrix3d> out{Eigen::Matrix3d::Identity()};
	for (const int axis : axes)
		out.push_back(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::Unit(axis)).toRotationMatrix());
	return out;
}

// The 24 turns of a cube onto itself.
std::vector<Eigen::Matrix3d> turnsOfACube()
{
	std::vector<Eigen::Matrix3d> out;
	const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
	for (const auto& order : orders)
		for (int signs = 0; signs < 8; ++signs)
		{
			Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
			for (int a = 0; a < 3; ++a)
				r(a, order[a]) = (signs >> a & 1) ? -1.0 : 1.0;
			if (r.determinant() > 0.0)
				out.push_back(r);
		}
	return out;
}

// The turns about its middle after which a label shape's voxels fit themselves exactly: its own,
// the turns of its lattice (of equal spacing along every axis) that carry its voxels exactly onto
// each other, which a few coarse voxels may allow beyond the shape's, and what they combine to.
std::vector<Eigen::Matrix3d> turnsItsVoxelsKeep(const LabelShape& shape)
{
	std::vector<std::pair<Eigen::Vector3d, int>> content;
	for (int z = 0; z < shape.slices; ++z)
		for (int y = 0; y < shape.n; ++y)
			for (int x = 0; x < shape.n; ++x)
			{
				const Eigen::Vector3d p = shape.spacing * Eigen::Vector3d(x - 0.5 * shape.n + 0.5, y - 0.5 * shape.n + 0.5, z - 0.5 * shape.slices + 0.5);
				if (const int value = shape.label(p.x(), p.y(), p.z()))
					content.emplace_back(p, value);
			}
	std::vector<Eigen::Matrix3d> out;
	const auto add = [&](const Eigen::Matrix3d& q) {
		if (std::none_of(out.begin(), out.end(), [&](const Eigen::Matrix3d& u) { return (u - q).norm() < 1e-6; }))
			out.push_back(q);
	};
	for (const Eigen::Matrix3d& t : shape.turnsOntoItself)
		add(t);
	// Voxel centres lie on half a voxel's steps from the middle.
	const auto key = [&](const Eigen::Vector3d& p) { return std::array<long, 3>{std::lround(2.0 * p.x() / shape.spacing), std::lround(2.0 * p.y() / shape.spacing), std::lround(2.0 * p.z() / shape.spacing)}; };
	std::map<std::array<long, 3>, int> at;
	for (const auto& v : content)
		at[key(v.first)] = v.second;
	for (const Eigen::Matrix3d& t : turnsOfACube())
		if (std::all_of(content.begin(), content.end(), [&](const auto& v) {
				const auto w = at.find(key(t * v.first));
				return w != at.end() && w->second == v.second;
			}))
			add(t);
	for (std::size_t i = 0; i < out.size(); ++i)
		for (std::size_t j = 0; j <= i; ++j)
		{
			add(Eigen::Matrix3d(out[i] * out[j]));
			add(Eigen::Matrix3d(out[j] * out[i]));
		}
	return out;
}

// How far `moved` (the world map the moving image was moved by) leaves the corners of the image's
// box (`half` its half side, about `centre`) from the nearest placement of a moving copy placed by
// `motion` that one of `keeps` (turns about `centre`) carries onto itself, and the least turn of
// those placements, in degrees (scale taken out).
struct OffKeptTurns
{
	double off = std::numeric_limits<double>::max();
	double least = 180.0;
};

double scaledTurnDegrees(const Eigen::Matrix3d& linear)
{
	return Eigen::AngleAxisd(Eigen::Matrix3d(linear / std::cbrt(linear.determinant()))).angle() * 180.0 / M_PI;
}

OffKeptTurns offKeptTurns(const std::vector<Eigen::Matrix3d>& keeps, const Eigen::Vector3d& centre, double half, const Eigen::Matrix4d& motion, const Eigen::Matrix4d& moved)
{
	OffKeptTurns out;
	for (const Eigen::Matrix3d& t : keeps)
	{
		Eigen::Matrix4d onto = Eigen::Matrix4d::Identity();
		onto.topLeftCorner<3, 3>() = t;
		onto.topRightCorner<3, 1>() = centre - t * centre;
		double worst = 0.0;
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d p = centre + Eigen::Vector3d(corner & 1 ? half : -half, corner & 2 ? half : -half, corner & 4 ? half : -half);
			worst = std::max(worst, ((onto * moved * motion * p.homogeneous()).head<3>() - p).norm());
		}
		out.off = std::min(out.off, worst);
		out.least = std::min(out.least, scaledTurnDegrees((onto * motion.inverse()).topLeftCorner<3, 3>()));
	}
	return out;
}

std::unique_ptr<SharedImageSet> labelImageOf(const LabelShape& shape, const Eigen::Matrix4d& placement, double scale)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, shape.n, shape.n, shape.slices), true);
	std::int64_t index = 0;
	for (int z = 0; z < shape.slices; ++z)
		for (int y = 0; y < shape.n; ++y)
			for (int x = 0; x < shape.n; ++x)
				image->mem()->setElement(index++, shape.label(shape.spacing * (x - 0.5 * shape.n + 0.5), shape.spacing * (y - 0.5 * shape.n + 0.5),
													 shape.spacing * (z - 0.5 * shape.slices + 0.5)));
	image->setSpacing({scale * shape.spacing, scale * shape.spacing, scale * shape.spacing}, true);
	image->setMatrixToWorld(placement);
	return std::make_unique<SharedImageSet>(image);
}

// A seeded similarity about `centre`: up to a half turn about a drawn axis, between half and twice
// the size, shifted up to 5 mm.
struct DrawnMotion
{
	Eigen::Vector3d axis;
	double degrees = 0.0, scale = 1.0;
	Eigen::Matrix4d motion;
};

DrawnMotion drawMotion(std::mt19937& random, std::uniform_real_distribution<double>& unit, const Eigen::Vector3d& centre)
{
	DrawnMotion d;
	d.axis = Eigen::Vector3d(unit(random), unit(random), unit(random));
	d.degrees = 180.0 * std::abs(unit(random));
	d.scale = std::exp(std::log(2.0) * unit(random));
	const Eigen::Vector3d shift = 5.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)) / std::sqrt(3.0);
	d.motion = turn(d.axis, d.degrees, centre, shift);
	d.motion.topLeftCorner<3, 3>() *= d.scale;
	d.motion.topRightCorner<3, 1>() = centre + shift - d.motion.topLeftCorner<3, 3>() * centre;
	return d;
}

// `shape`'s label image at `home` and a copy moved by `drawn` registered onto it: the world map
// the registration moved the copy by, and the others it reports as fitting as well.
struct MovedBack
{
	Eigen::Matrix4d moved;
	std::vector<Eigen::Matrix4d> alsoFitting;
};

MovedBack registerMovedCopy(const LabelShape& shape, const Eigen::Matrix4d& home, const DrawnMotion& drawn)
{
	const auto fixed = labelImageOf(shape, home, 1.0);
	Eigen::Matrix4d movingPlacement = drawn.motion * home;
	movingPlacement.topLeftCorner<3, 3>() /= drawn.scale;
	const auto moving = labelImageOf(shape, movingPlacement, drawn.scale);
	const Eigen::Matrix4d before = moving->get(0)->matrixToWorld();
	LinearImageRegistration registration(fixed.get(), moving.get());
	EXPECT_EQ(registration.compute(), 0) << registration.error();
	return {moving->get(0)->matrixToWorld() * before.inverse(), registration.alsoFitting()};
}

}

// Label maps that match themselves after a turn fit as well in as many placements, which no
// registration can tell apart: the one kept is the one turned least from the moving image's own
// placement, and the others are reported. A seeded space of the moving copies (the same voxels,
// turned by up to 180 degrees about any axis through the image's middle, shifted by up to 5 mm,
// 0.5 to 2 times the size) of: the sample's own vertebral body (an octahedron of 8 x 8 x 4 voxels
// of 5 mm, alike after half turns about its three axes, its voxels after a quarter turn about the
// long one too: they lie in rows along it at 2.5 or 7.5 mm off it along y and z, and the rows at
// (y, z) and (z, y) hold alike), an ellipsoid (alike after half turns), an ellipsoid with a bump on
// its long axis (alike after the half turn about that axis only), a cube (24 turns) and an
// ellipsoid with a ball beside it (none). The turns each fits itself exactly after are derived
// from its voxels: its shape's, with the turns of its lattice that carry its voxels onto each
// other. Each comes back, right up to one of those turns, within 0.001 mm at the corners of its
// image, turned least of the placements it fits in (within 0.01 degrees); every placement
// reported fits too, and one is reported exactly where the voxels match themselves after a turn.
// The check is shown to catch the placement a half turn away that the search used to keep.
TEST(LinearImageRegistration, ContentAlikeAfterATurnKeepsThePlacementTurnedLeast)
{
	const LabelShape shapes[] = {
		{"the sample's body", 8, 4, 5.0, [](double x, double y, double z) { return std::abs(x) / 20.0 + std::abs(y) / 15.0 + std::abs(z) / 12.0 <= 1.0 ? 1 : 0; },
			halfTurnsAbout({0, 1, 2})},
		{"ellipsoid", 24, 24, 1.0, [](double x, double y, double z) { return x * x / 70.6 + y * y / 36.0 + z * z / 23.0 <= 1.0 ? 1 : 0; }, halfTurnsAbout({0, 1, 2})},
		{"ellipsoid with a bump on its long axis", 24, 24, 1.0,
			[](double x, double y, double z) {
				return x * x / 70.6 + y * y / 36.0 + z * z / 23.0 <= 1.0 || (x - 8.4) * (x - 8.4) + y * y + z * z <= 2.25 ? 1 : 0;
			},
			halfTurnsAbout({0})},
		{"cube", 24, 24, 1.0, [](double x, double y, double z) { return std::max({std::abs(x), std::abs(y), std::abs(z)}) <= 6.0 ? 1 : 0; }, turnsOfACube()},
		{"ellipsoid with a ball beside it", 24, 24, 1.0,
			[](double x, double y, double z) {
				return x * x / 70.6 + y * y / 36.0 + z * z / 23.0 <= 1.0 || (x - 4.8) * (x - 4.8) + (y - 3.6) * (y - 3.6) + (z - 2.4) * (z - 2.4) <= 8.3 ? 1 : 0;
			},
			halfTurnsAbout({})},
	};
	std::vector<std::vector<Eigen::Matrix3d>> kept;
	for (const LabelShape& shape : shapes)
		kept.push_back(turnsItsVoxelsKeep(shape));
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const auto degreesOf = scaledTurnDegrees;
	// What is wrong with `moved` (the world map the moving image was moved by) for a moving copy
	// placed by `motion`: whether it puts the image back up to a turn of the shape onto itself,
	// and whether that turn leaves it turned least; empty when nothing is.
	const auto verdict = [&](const LabelShape& shape, const Eigen::Matrix4d& motion, const Eigen::Matrix4d& moved, bool nearest, double tolerance) {
		const double half = 0.5 * shape.spacing * shape.n;
		const auto [off, least] = offKeptTurns(kept[static_cast<std::size_t>(&shape - shapes)], centre, half, motion, moved);
		std::string wrong;
		if (off > tolerance)
			wrong += "off by " + std::to_string(off) + " mm; ";
		if (nearest && degreesOf(moved.topLeftCorner<3, 3>()) > least + 0.01)
			wrong += "turned by " + std::to_string(degreesOf(moved.topLeftCorner<3, 3>())) + " degrees, not the least, " + std::to_string(least) + "; ";
		return wrong;
	};
	std::mt19937 random(20261216);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	bool caught = false;
	for (int i = 0; i < 25; ++i)
	{
		const LabelShape& shape = shapes[i % 5];
		const DrawnMotion drawn = drawMotion(random, unit, centre);
		const Eigen::Matrix4d& motion = drawn.motion;
		SCOPED_TRACE(::testing::Message() << shape.name << ", " << drawn.degrees << " degrees about (" << drawn.axis.normalized().transpose() << "), " << drawn.scale << " times the size");
		const MovedBack back = registerMovedCopy(shape, home, drawn);
		const Eigen::Matrix4d& moved = back.moved;
		EXPECT_EQ(verdict(shape, motion, moved, true, 0.001), "");
		EXPECT_EQ(back.alsoFitting.empty(), kept[static_cast<std::size_t>(i % 5)].size() == 1);
		for (const Eigen::Matrix4d& other : back.alsoFitting)
		{
			EXPECT_EQ(verdict(shape, motion, other, false, 0.01 * shape.spacing), "");
			EXPECT_GE(degreesOf(other.topLeftCorner<3, 3>()), degreesOf(moved.topLeftCorner<3, 3>()));
		}
		// A half turn further, as the search used to leave it, is caught: where the shape matches
		// itself after it, as not the least turn (or off), elsewhere as off.
		if (verdict(shape, motion, turn(Eigen::Vector3d::UnitZ(), 180, centre) * moved, true, 0.001).empty())
			continue;
		caught = true;
	}
	EXPECT_TRUE(caught);

	// The sample's body drawn afresh on a lattice turned with it: 8 x 8 x 4 voxels of 5 mm cannot
	// tell many placements apart. Where others fit as well, the one kept is still turned least of
	// them all, the affine stage included; where none does, it is placed within half a voxel.
	for (int i = 0; i < 4; ++i)
	{
		const LabelShape& body = shapes[0];
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		const double degrees = 180.0 * std::abs(unit(random));
		const Eigen::Matrix4d motion = turn(axis, degrees, centre, Eigen::Vector3d(unit(random), unit(random), unit(random)));
		SCOPED_TRACE(::testing::Message() << "the sample's body drawn afresh, " << degrees << " degrees about (" << axis.normalized().transpose() << ")");
		const auto fixed = labelImageOf(body, home, 1.0);
		auto moving = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, body.n, body.n, body.slices), true);
		const Eigen::Matrix4d toContent = home.inverse() * motion.inverse() * home;
		std::int64_t index = 0;
		for (int z = 0; z < body.slices; ++z)
			for (int y = 0; y < body.n; ++y)
				for (int x = 0; x < body.n; ++x)
				{
					const Eigen::Vector3d p = (toContent * Eigen::Vector4d(body.spacing * (x - 3.5), body.spacing * (y - 3.5), body.spacing * (z - 1.5), 1.0)).head<3>();
					moving->mem()->setElement(index++, body.label(p.x(), p.y(), p.z()));
				}
		moving->setSpacing({body.spacing, body.spacing, body.spacing}, true);
		moving->setMatrixToWorld(home);
		SharedImageSet movingSet(moving);
		LinearImageRegistration registration(fixed.get(), &movingSet);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		const Eigen::Matrix4d moved = movingSet.get(0)->matrixToWorld() * home.inverse();
		if (registration.alsoFitting().empty())
		{
			EXPECT_EQ(verdict(body, motion, moved, true, 0.5 * body.spacing), "");
		}
		for (const Eigen::Matrix4d& other : registration.alsoFitting())
			EXPECT_LE(degreesOf(moved.topLeftCorner<3, 3>()), degreesOf(other.topLeftCorner<3, 3>()) + 1e-6);
	}
}

// A ball of a few coarse voxels with a knob of one voxel on a lattice axis: its three moments are
// alike within a tenth, so its moments' axes say little, yet its voxels match themselves after a
// quarter turn about the knob's axis, which no half turn reaches. Moved copies of it (the same
// voxels turned by up to 180 degrees about any axis, shifted, 0.5 to 2 times the size) come back
// up to one of the turns its voxels keep, the one turned least, and the placements reported fit
// as well. The check is shown to catch the placement a quarter turn away that the search used to
// keep where it is not the least.
TEST(LinearImageRegistration, ABallOfFewVoxelsWithAKnobKeepsThePlacementTurnedLeast)
{
	const LabelShape ball{"ball with a knob", 7, 7, 2.5,
		[](double x, double y, double z) { return x * x + y * y + z * z <= 42.25 || (z > 6.0 && x * x + y * y < 1.0) ? 1 : 0; },
		{Eigen::Matrix3d::Identity(), Eigen::Matrix3d(Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitZ()))}};
	const std::vector<Eigen::Matrix3d> keeps = turnsItsVoxelsKeep(ball);
	ASSERT_EQ(keeps.size(), 4u);
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const auto degreesOf = scaledTurnDegrees;
	// How far `moved` leaves the image's corners from a placement its voxels fit exactly in, and
	// how much further it is turned than the least of those.
	const auto judged = [&](const Eigen::Matrix4d& motion, const Eigen::Matrix4d& moved) {
		const double half = 0.5 * ball.spacing * ball.n;
		const OffKeptTurns kept = offKeptTurns(keeps, centre, half, motion, moved);
		return std::make_pair(kept.off, degreesOf(moved.topLeftCorner<3, 3>()) - kept.least);
	};
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	bool caught = false;
	for (int i = 0; i < 6; ++i)
	{
		const DrawnMotion drawn = drawMotion(random, unit, centre);
		const Eigen::Matrix4d& motion = drawn.motion;
		SCOPED_TRACE(::testing::Message() << drawn.degrees << " degrees about (" << drawn.axis.normalized().transpose() << "), " << drawn.scale << " times the size");
		const MovedBack back = registerMovedCopy(ball, home, drawn);
		const Eigen::Matrix4d& moved = back.moved;
		const auto [off, further] = judged(motion, moved);
		EXPECT_LE(off, 0.001);
		EXPECT_LE(further, 0.01);
		EXPECT_EQ(back.alsoFitting.size(), keeps.size() - 1);
		for (const Eigen::Matrix4d& other : back.alsoFitting)
		{
			EXPECT_LE(judged(motion, other).first, 0.01 * ball.spacing);
			EXPECT_GE(degreesOf(other.topLeftCorner<3, 3>()), degreesOf(moved.topLeftCorner<3, 3>()));
		}
		// A quarter turn about the knob's axis further fits exactly too: where it is not the least,
		// the check says so.
		const auto quarter = judged(motion, turn(Eigen::Vector3d::UnitZ(), 90.0, centre) * moved);
		EXPECT_LE(quarter.first, 0.001);
		caught = caught || quarter.second > 0.01;
	}
	EXPECT_TRUE(caught);
}

// Labels of a few voxels about the middle of an image of 9 voxels a side of 1 to 7 mm, on a
// lattice turned any way in the world, drawn as
// what one to three seeded voxels within two of the middle become under a seeded group of their
// lattice's turns (all 24 of a cube, as a ball of 19 voxels drawn 3 across has, or the powers of
// one), a voxel at the middle or not: their voxels match themselves after those turns and
// whatever these combine to, which their moments' axes and a side's turn may not reach. Moved
// copies of them (the same voxels turned by up to 180 degrees about any axis, shifted, 0.5 to 2
// times the size) come back, within 0.001 mm at the image's corners, up to one of the turns
// their voxels keep, the one turned least, and every placement reported fits as well; one is
// reported for each of the other turns. The search used to miss such a turn and keep one turned
// further, which the check is shown to catch.
TEST(LinearImageRegistration, ALabelOfAFewVoxelsKeepsTheLeastOfTheLatticeTurnsItsVoxelsFitAfter)
{
	constexpr int n = 9;
	const Eigen::Vector3d origin(0, 0, 30);
	const auto degreesOf = scaledTurnDegrees;
	const std::vector<Eigen::Matrix3d> cube = turnsOfACube();
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	bool caught = false;
	for (int trial = 0; trial < 48; ++trial)
	{
		const double spacing = 4.0 + 3.0 * unit(random);
		std::vector<Eigen::Matrix3d> group;
		if (trial % 2 == 0)
			group = cube;
		else
		{
			const Eigen::Matrix3d& t = cube[random() % cube.size()];
			Eigen::Matrix3d power = t;
			group.push_back(Eigen::Matrix3d::Identity());
			while (!power.isIdentity(1e-9))
			{
				group.push_back(power);
				power = power * t;
			}
		}
		std::vector<Eigen::Vector3i> voxels;
		const auto add = [&](const Eigen::Vector3i& v) {
			if (std::find(voxels.begin(), voxels.end(), v) == voxels.end())
				voxels.push_back(v);
		};
		if (random() % 2)
			add(Eigen::Vector3i::Constant(4));
		for (std::size_t k = 0, seeds = 1 + random() % 3; k < seeds; ++k)
		{
			const Eigen::Vector3d offset(int(random() % 5) - 2, int(random() % 5) - 2, int(random() % 5) - 2);
			for (const Eigen::Matrix3d& t : group)
				add(Eigen::Vector3i::Constant(4) + (t * offset).array().round().cast<int>().matrix());
		}
		if (voxels.size() < 2)
			add(Eigen::Vector3i(5, 4, 4));
		const auto labelAt = [&](const Eigen::Matrix4d& placement, double scale) {
			auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
			for (std::int64_t i = 0; i < std::int64_t(n) * n * n; ++i)
				image->mem()->setElement(i, 0);
			for (const Eigen::Vector3i& v : voxels)
				image->mem()->setElement(v.x() + n * (v.y() + n * v.z()), 1);
			image->setSpacing({scale * spacing, scale * spacing, scale * spacing}, true);
			image->setMatrixToWorld(placement);
			return std::make_unique<SharedImageSet>(image);
		};
		// Its lattice turned any way in the world: the axes its moments leave open are then no axes
		// of the lattice.
		const Eigen::Matrix4d home = turn(TestSupport::randomDirection(random), 180.0 * std::abs(unit(random)), Eigen::Vector3d::Zero(), origin);
		const Eigen::Matrix3d axes = home.topLeftCorner<3, 3>();
		const auto fixed = labelAt(home, 1.0);
		// The turns its voxels fit themselves exactly after, about their centre in the world.
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		for (const Eigen::Vector3i& v : voxels)
			sum += v.cast<double>();
		const Eigen::Vector3d middle = sum / double(voxels.size());
		const Eigen::Vector3d centre = fixed->get(0)->descriptorWorld().pixelToWorld(middle);
		std::vector<Eigen::Matrix3d> keeps;
		for (const Eigen::Matrix3d& t : turnsOfACube())
			if (std::all_of(voxels.begin(), voxels.end(), [&](const Eigen::Vector3i& v) {
					const Eigen::Vector3d to = middle + t * (v.cast<double>() - middle);
					return std::any_of(voxels.begin(), voxels.end(), [&](const Eigen::Vector3i& w) { return (w.cast<double>() - to).norm() < 1e-9; });
				}))
				keeps.push_back(axes * t * axes.transpose());
		const DrawnMotion drawn = drawMotion(random, unit, centre);
		SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << voxels.size() << " voxels of " << spacing << " mm, " << keeps.size() << " turns onto themselves, "
										  << drawn.degrees << " degrees about (" << drawn.axis.normalized().transpose() << "), " << drawn.scale << " times the size");
		Eigen::Matrix4d movingPlacement = drawn.motion * home;
		movingPlacement.topLeftCorner<3, 3>() /= drawn.scale;
		const auto moving = labelAt(movingPlacement, drawn.scale);
		const Eigen::Matrix4d before = moving->get(0)->matrixToWorld();
		LinearImageRegistration registration(fixed.get(), moving.get());
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		const Eigen::Matrix4d moved = moving->get(0)->matrixToWorld() * before.inverse();
		const double half = 0.5 * n * spacing;
		const OffKeptTurns kept = offKeptTurns(keeps, centre, half, drawn.motion, moved);
		EXPECT_LE(kept.off, 0.001);
		EXPECT_LE(degreesOf(moved.topLeftCorner<3, 3>()), kept.least + 0.01);
		EXPECT_EQ(registration.alsoFitting().size(), keeps.size() - 1);
		for (const Eigen::Matrix4d& other : registration.alsoFitting())
		{
			EXPECT_LE(offKeptTurns(keeps, centre, half, drawn.motion, other).off, 0.01 * spacing);
			EXPECT_GE(degreesOf(other.topLeftCorner<3, 3>()), degreesOf(moved.topLeftCorner<3, 3>()));
		}
		// Each other turn of its voxels fits exactly too: where it turns further, the check says so.
		for (const Eigen::Matrix3d& t : keeps)
		{
			const Eigen::Matrix4d further = turn(Eigen::AngleAxisd(t).axis(), Eigen::AngleAxisd(t).angle() * 180.0 / M_PI, centre) * moved;
			caught = caught || (offKeptTurns(keeps, centre, half, drawn.motion, further).off <= 0.001 && degreesOf(further.topLeftCorner<3, 3>()) > kept.least + 0.01);
		}
	}
	EXPECT_TRUE(caught);
}

namespace {

// A solid of `sides` equal sides about the z axis, its corners `radius` from it and the first on
// the x axis, `height` high about its middle: a prism, or a pyramid with its apex up.
struct Polygonal
{
	int sides;
	double radius, height;
	bool pyramid;

	bool inside(const Eigen::Vector3d& p) const
	{
		if (std::abs(p.z()) > 0.5 * height)
			return false;
		// Under a pyramid's apex the section shrinks to nothing at the top.
		const double shrink = pyramid ? 0.5 - p.z() / height : 1.0;
		const double apothem = radius * std::cos(M_PI / sides) * shrink;
		for (int k = 0; k < sides; ++k)
		{
			const double a = (2 * k + 1) * M_PI / sides;
			if (p.x() * std::cos(a) + p.y() * std::sin(a) > apothem)
				return false;
		}
		return true;
	}
	// The turns that carry it onto itself: about its axis by a side's angle, and for a prism the
	// half turns across it that swap its ends.
	std::vector<Eigen::Matrix3d> turnsOntoItself() const
	{
		std::vector<Eigen::Matrix3d> out;
		for (int k = 0; k < sides; ++k)
		{
			out.push_back(Eigen::AngleAxisd(2.0 * M_PI * k / sides, Eigen::Vector3d::UnitZ()).toRotationMatrix());
			if (!pyramid)
				out.push_back(Eigen::AngleAxisd(M_PI, Eigen::Vector3d(std::cos(M_PI * k / sides), std::sin(M_PI * k / sides), 0.0)).toRotationMatrix());
		}
		return out;
	}
};

}

// Solids of three to six equal sides, prisms and pyramids, match themselves after turns about
// their axis by a side's angle, which no half turn gives: each drawn afresh on the lattice of a
// copy turned about any axis comes back up to one of its turns onto itself, the one turned least
// from the copy's own placement (within 5 degrees, for what the voxels of either lattice make of
// its sides). A seeded space of sizes, proportions and turns; the placement reached by a turn of
// a side further is shown to be caught.
TEST(LinearImageRegistration, SolidsOfEqualSidesKeepThePlacementTurnedLeast)
{
	constexpr int n = 22;
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	const auto degreesOf = [](const Eigen::Matrix3d& t) { return Eigen::AngleAxisd(t).angle() * 180.0 / M_PI; };
	// The voxels of `solid` moved by `motion` (world), on an n^3 lattice of 1 mm placed at home.
	const auto drawn = [&](const Polygonal& solid, const Eigen::Matrix4d& motion) {
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelUByte, n, n, n), true);
		const Eigen::Matrix4d toSolid = home.inverse() * motion.inverse() * home;
		std::int64_t index = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p = (toSolid * Eigen::Vector4d(x - 0.5 * n + 0.5, y - 0.5 * n + 0.5, z - 0.5 * n + 0.5, 1.0)).head<3>();
					image->mem()->setElement(index++, solid.inside(p) ? 1.0 : 0.0);
				}
		image->setMatrixToWorld(home);
		return std::make_unique<SharedImageSet>(image);
	};
	// What is wrong with `moved` (the world map the moving image was moved by): how far its turn
	// lies from the nearest of the solid's poses, and how much more it turns than the least of them.
	const auto verdict = [&](const Polygonal& solid, const Eigen::Matrix4d& motion, const Eigen::Matrix3d& moved) {
		const Eigen::Matrix3d m = motion.topLeftCorner<3, 3>();
		double off = 180.0, least = 180.0;
		for (const Eigen::Matrix3d& t : solid.turnsOntoItself())
		{
			// Back onto the fixed solid after its own turn t: moved * m == t.
			off = std::min(off, degreesOf(t.transpose() * moved * m));
			least = std::min(least, degreesOf(t * m.transpose()));
		}
		std::string wrong;
		if (off > 5.0)
			wrong += "off every pose of the solid by " + std::to_string(off) + " degrees; ";
		if (degreesOf(moved) > least + 5.0)
			wrong += "turned by " + std::to_string(degreesOf(moved)) + " degrees, not the least, " + std::to_string(least) + "; ";
		return wrong;
	};
	std::mt19937 random(20261217);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	bool caught = false;
	for (int i = 0; i < 8; ++i)
	{
		const bool pyramid = i % 3 == 2;
		const double radius = 8.0 + unit(random);
		const Polygonal solid{3 + i % 4, radius, pyramid ? 9.0 + unit(random) : 4.0 + 1.5 * unit(random), pyramid};
		const Eigen::Vector3d axis(unit(random), unit(random), unit(random));
		const double degrees = 180.0 * std::abs(unit(random));
		const Eigen::Matrix4d motion = turn(axis, degrees, centre, 2.0 * Eigen::Vector3d(unit(random), unit(random), unit(random)));
		SCOPED_TRACE(::testing::Message() << (solid.pyramid ? "pyramid of " : "prism of ") << solid.sides << " sides, radius " << solid.radius << ", height "
										  << solid.height << ", " << degrees << " degrees about (" << axis.normalized().transpose() << ")");
		const auto fixed = drawn(solid, Eigen::Matrix4d::Identity());
		const auto moving = drawn(solid, motion);
		LinearImageRegistration registration(fixed.get(), moving.get());
		registration.setAffine(false);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		const Eigen::Matrix3d moved = moving->get(0)->matrixToWorld().topLeftCorner<3, 3>();
		EXPECT_EQ(verdict(solid, motion, moved), "");
		// A side's turn further about the solid's axis, where it turns more, is caught.
		const Eigen::Matrix3d further = moved * motion.topLeftCorner<3, 3>() *
			Eigen::AngleAxisd(2.0 * M_PI / solid.sides, Eigen::Vector3d::UnitZ()).toRotationMatrix() * motion.topLeftCorner<3, 3>().transpose();
		caught = caught || (degreesOf(further) > degreesOf(moved) + 5.0 && !verdict(solid, motion, further).empty());
	}
	EXPECT_TRUE(caught);
}

// A label of one voxel, in an image of 5 to 9 voxels a side of seeded size, turned by up to a
// half turn about a seeded axis, scaled by 0.6 to 1.8 (its lattice with it) and shifted: a point
// of its voxel's size. Its turn is open, but it comes back at its size, within 0.002, and where
// it was: a voxel matches the other only where their lattices' axes meet, and turned otherwise
// the search would keep the scale at which the smoothed cubes fit best.
TEST(LinearImageRegistration, ALabelOfOneVoxelComesBackAtItsSize)
{
	std::mt19937 random(81513);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 16; ++trial)
	{
		const int n = 5 + int(random() % 5);
		const double spacing = 0.5 + 2.0 * (0.5 + 0.5 * unit(random));
		const Eigen::Vector3i at(int(random() % n), int(random() % n), int(random() % n));
		const auto labelAt = [&](const Eigen::Matrix4d& placement) { return oneVoxelLabel(n, spacing, at, placement); };
		const Eigen::Matrix4d home = turn(TestSupport::randomDirection(random), 180.0 * unit(random), Eigen::Vector3d::Zero(), {10.0 * unit(random), 10.0 * unit(random), 10.0 * unit(random)});
		const double scale = std::exp(std::log(1.8) * unit(random));
		Eigen::Matrix4d motion = turn(TestSupport::randomDirection(random), 180.0 * (0.5 + 0.5 * unit(random)), Eigen::Vector3d::Zero(), {5.0 * unit(random), 5.0 * unit(random), 5.0 * unit(random)});
		motion.topLeftCorner<3, 3>() *= scale;
		const auto fixed = labelAt(home);
		const auto moving = labelAt(motion * home);
		SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(n) + " voxels of " + std::to_string(spacing) + " mm, scaled by " + std::to_string(scale));
		LinearImageRegistration registration(fixed.get(), moving.get());
		registration.setAffine(false);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
		EXPECT_NEAR(std::cbrt(relative.topLeftCorner<3, 3>().determinant()), 1.0, 0.002);
		const Eigen::Vector3d centre = fixed->get(0)->descriptorWorld().pixelToWorld(at.cast<double>());
		EXPECT_LT(((relative * centre.homogeneous()).head<3>() - centre).norm(), 0.05 * spacing);
	}
}

// The same label of one voxel, its lattice scaled with it or not, registered as the collection
// registers it (the affine stage on) and as a similarity: however far its turn ends from where the
// lattices' axes meet, it comes back at the size ratio of the voxels, to rounding. The smoothed
// cubes fit best a few thousandths larger or smaller turned off those axes, which no search
// should keep as the size.
TEST(LinearImageRegistration, ALabelOfOneVoxelKeepsTheSizeOfItsVoxelWhereverItsTurnEnds)
{
	std::mt19937 random(8411);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	int turnedOff = 0;
	for (int trial = 0; trial < 12; ++trial)
	{
		const int n = 5 + int(random() % 3);
		const double spacing = 0.75 + 10.0 * std::abs(unit(random));
		const Eigen::Vector3i at(int(random() % n), int(random() % n), int(random() % n));
		const auto labelAt = [&](const Eigen::Matrix4d& placement) { return oneVoxelLabel(n, spacing, at, placement); };
		const Eigen::Matrix4d home = turn(TestSupport::randomDirection(random), 180.0 * unit(random), Eigen::Vector3d::Zero(), {10.0 * unit(random), 10.0 * unit(random), 10.0 * unit(random)});
		const double scale = trial % 3 == 0 ? 1.0 : std::exp(std::log(1.5) * unit(random));
		// Turns of a few degrees up to a half turn: a small one is where the smoothed cubes' best
		// fit leaves their size furthest.
		const double degrees = trial % 2 ? 3.0 + 12.0 * std::abs(unit(random)) : 180.0 * std::abs(unit(random));
		Eigen::Matrix4d motion = turn(TestSupport::randomDirection(random), degrees, Eigen::Vector3d::Zero(), {5.0 * unit(random), 5.0 * unit(random), 5.0 * unit(random)});
		motion.topLeftCorner<3, 3>() *= scale;
		for (const bool affine : {true, false})
		{
			const auto fixed = labelAt(home);
			const auto moving = labelAt(motion * home);
			SCOPED_TRACE("trial " + std::to_string(trial) + (affine ? ", affine" : ", similarity") + ", " + std::to_string(n) + " voxels of " + std::to_string(spacing) +
				" mm, turned " + std::to_string(degrees) + " degrees, scaled by " + std::to_string(scale));
			LinearImageRegistration registration(fixed.get(), moving.get());
			registration.setAffine(affine);
			ASSERT_EQ(registration.compute(), 0) << registration.error();
			const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
			const Eigen::Matrix3d linear = relative.topLeftCorner<3, 3>();
			EXPECT_NEAR(std::cbrt(linear.determinant()), 1.0, 1e-6);
			// A similarity, whatever the affine stage did.
			EXPECT_LT((linear.transpose() * linear / std::pow(linear.determinant(), 2.0 / 3.0) - Eigen::Matrix3d::Identity()).norm(), 1e-6);
			const Eigen::Vector3d centre = fixed->get(0)->descriptorWorld().pixelToWorld(at.cast<double>());
			EXPECT_LT(((relative * centre.homogeneous()).head<3>() - centre).norm(), 0.05 * spacing);
			const Eigen::Matrix3d turned = linear / std::cbrt(linear.determinant());
			turnedOff += Eigen::AngleAxisd(turned).angle() > 1e-3 ? 1 : 0;
		}
	}
	// Most end turned off where the lattices' axes meet, where the size was lost.
	EXPECT_GT(turnedOff, 6);
}

// A label of one voxel moved by a turn a few degrees (1 to 10, about a seeded axis) from one that
// carries its lattice onto itself (none, or a seeded one of the cube's), unscaled or scaled by 0.6
// to 1.8, and shifted. A start near such a turn (no turn at all, or the moments' axes matched) fits the
// coarsest level nearly as well as the one where the lattices' axes meet, yet the search from it
// ends on a cube a little smaller or larger that fits a little better: the label comes back at its
// size only from where the lattices meet, exactly, and where it was.
TEST(LinearImageRegistration, ALabelOfOneVoxelTurnedNearlyOntoItsLatticeComesBackAtItsSize)
{
	std::mt19937 random(84207);
	std::uniform_real_distribution<double> unit(-1.0, 1.0);
	for (int trial = 0; trial < 16; ++trial)
	{
		const int n = 5 + int(random() % 5);
		const double spacing = 0.5 + 2.0 * (0.5 + 0.5 * unit(random));
		const Eigen::Vector3i at(int(random() % n), int(random() % n), int(random() % n));
		const auto labelAt = [&](const Eigen::Matrix4d& placement) { return oneVoxelLabel(n, spacing, at, placement); };
		const Eigen::Matrix4d home = turn(TestSupport::randomDirection(random), 180.0 * unit(random), Eigen::Vector3d::Zero(), {10.0 * unit(random), 10.0 * unit(random), 10.0 * unit(random)});
		// A turn of the lattice onto itself, in its own axes: half of the trials none.
		Eigen::Matrix3d onto = Eigen::Matrix3d::Identity();
		if (trial % 2 == 1)
		{
			const int axis = int(random() % 3);
			onto = Eigen::AngleAxisd(0.5 * M_PI * double(1 + random() % 3), Eigen::Vector3d::Unit(axis)).toRotationMatrix();
		}
		const Eigen::Matrix3d lattice = home.topLeftCorner<3, 3>();
		const double degrees = 1.0 + 9.0 * (0.5 + 0.5 * unit(random));
		// Half of them keep their size.
		const double scale = trial % 4 < 2 ? 1.0 : std::exp(std::log(1.8) * unit(random));
		Eigen::Matrix4d motion = turn(TestSupport::randomDirection(random), degrees, Eigen::Vector3d::Zero(), {5.0 * unit(random), 5.0 * unit(random), 5.0 * unit(random)});
		motion.topLeftCorner<3, 3>() = scale * motion.topLeftCorner<3, 3>() * lattice * onto * lattice.transpose();
		const auto fixed = labelAt(home);
		const auto moving = labelAt(motion * home);
		SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(n) + " voxels of " + std::to_string(spacing) + " mm, turned " + std::to_string(degrees) +
			" degrees off the lattice, scaled by " + std::to_string(scale));
		for (const bool affine : {false, true})
		{
			LinearImageRegistration registration(fixed.get(), moving.get());
			registration.setAffine(affine);
			ASSERT_EQ(registration.compute(), 0) << registration.error();
			const Eigen::Matrix4d relative = moving->get(0)->matrixToWorld() * home.inverse();
			EXPECT_NEAR(std::cbrt(relative.topLeftCorner<3, 3>().determinant()), 1.0, 2e-4) << (affine ? "affine" : "similarity");
			const Eigen::Vector3d centre = fixed->get(0)->descriptorWorld().pixelToWorld(at.cast<double>());
			EXPECT_LT(((relative * centre.homogeneous()).head<3>() - centre).norm(), 1e-3 * spacing) << (affine ? "affine" : "similarity");
			moving->get(0)->setMatrixToWorld(motion * home);
		}
	}
}

// A seeded space of near-round labels: a ball of 24 voxels of 1 mm across with two or three small
// features (a knob or a dent of one or two voxels on its surface) at random places, the same
// voxels moved by a turn of the lattice (a quarter, a third or a half turn) and shifted. The
// moments of such content are nearly alike, the ball's staircases match themselves in every start
// the search may take from them, which match the coarsest level within a thousandth of the misfit,
// and the few features alone decide the turn. The placement that
// carries the voxels exactly onto themselves is the metric's minimum and is found (within 0.1 mm
// over a 40 mm box), rather than a valley that only approximates the fit.
TEST(LinearImageRegistration, ANearlyRoundLabelTurnedFarComesBackWhereItsFewFeaturesFitExactly)
{
	const Eigen::Vector3d centre(0, 0, 30);
	const Eigen::Matrix4d home = turn(Eigen::Vector3d::UnitX(), 0, Eigen::Vector3d::Zero(), centre);
	std::mt19937 random(31337);
	std::uniform_real_distribution<double> unit(-1.0, 1.0), share(0.0, 1.0);
	const auto direction = [&] {
		Eigen::Vector3d d;
		do
			d = Eigen::Vector3d(unit(random), unit(random), unit(random));
		while (d.norm() < 0.2 || d.norm() > 1.0);
		return Eigen::Vector3d(d.normalized());
	};
	constexpr int n = 32;
	constexpr double radius = 12.0;
	// A voxel centre of the image (about its middle) near a point.
	const auto voxelAt = [](const Eigen::Vector3d& p) { return Eigen::Vector3d((p.array() - 0.5).round() + 0.5); };
	// Turns that carry the lattice onto itself: the ball's staircases match themselves after each,
	// and only the features tell it from no turn.
	const std::pair<Eigen::Vector3d, double> latticeTurns[] = {{Eigen::Vector3d::UnitX(), 180}, {Eigen::Vector3d::UnitZ(), 180}, {Eigen::Vector3d::UnitY(), 90},
		{Eigen::Vector3d(1, 1, 0), 180}, {Eigen::Vector3d(1, 1, 1), 120}, {Eigen::Vector3d(0, 1, -1), 180}};
	for (int trial = 0; trial < 6; ++trial)
	{
		// The voxels a feature sets (a knob, just outside the surface) or clears (a dent, just inside).
		std::vector<std::pair<Eigen::Vector3d, bool>> features;
		const int count = 2 + trial % 2;
		for (int k = 0; k < count; ++k)
		{
			const Eigen::Vector3d d = direction();
			const bool knob = share(random) < 0.5;
			const Eigen::Vector3d at = voxelAt((knob ? radius + 0.7 : radius - 0.7) * d);
			features.emplace_back(at, knob);
			if (share(random) < 0.5)
				features.emplace_back(voxelAt(at + (knob ? 1.0 : -1.0) * d), knob);
		}
		const auto value = [&](const Eigen::Vector3d& p) {
			bool inside = p.norm() <= radius;
			for (const auto& [at, knob] : features)
				if ((p - at).norm() < 0.01)
					inside = knob;
			return inside ? 1.0 : 0.0;
		};
		const auto& [axis, degrees] = latticeTurns[static_cast<std::size_t>(trial) % std::size(latticeTurns)];
		const Eigen::Vector3d shift(2.0 * unit(random), 2.0 * unit(random), 2.0 * unit(random));
		SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(features.size()) + " feature voxels, " + std::to_string(degrees) +
			" degrees about (" + std::to_string(axis.x()) + ", " + std::to_string(axis.y()) + ", " + std::to_string(axis.z()) + ")");
		const auto fixed = placedImage(PixelUByte, n, n, home, value);
		const auto moving = placedImage(PixelUByte, n, n, turn(axis, degrees, centre, shift) * home, value);
		LinearImageRegistration registration(fixed.get(), moving.get());
		registration.setAffine(false);
		ASSERT_EQ(registration.compute(), 0) << registration.error();
		EXPECT_LT(worstOverTheBox(moving->get(0)->matrixToWorld() * home.inverse(), centre), 0.1);
	}
}
