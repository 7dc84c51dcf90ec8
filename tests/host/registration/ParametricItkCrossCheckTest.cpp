// The parametric registration's unweighted NCC against ITK's v4 correlation metric (which gives
// -NCC^2) on the same images and motions, with every fixed voxel mapped well inside the moving
// image so that both sample the same points.
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/registration/ParametricImageRegistration.h"

#include "itk/ItkCorrelationMetric.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Talvenor;

namespace {

Eigen::Matrix4d pose(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

// side^3 voxels of the given spacing, placed by placement; the values are a smooth function of
// the world position, so that the two images show the same scene.
std::unique_ptr<SharedImageSet> scene(int side, double spacing, const Eigen::Matrix4d& placement)
{
	auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, side, side, side), true);
	image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
	image->setMatrixToWorld(placement);
	const ImageDescriptorWorld grid = image->descriptorWorld();
	std::int64_t index = 0;
	for (int z = 0; z < side; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const Eigen::Vector3d p = grid.pixelToWorld(Eigen::Vector3d(x, y, z));
				image->mem()->setElement(index++, std::exp(-(p - Eigen::Vector3d(3, -2, 1)).squaredNorm() / 40.0) +
													  0.3 * std::sin(0.5 * p.x() - 0.2 * p.z()) * std::cos(0.4 * p.y()));
			}
	return std::make_unique<SharedImageSet>(image);
}

ItkCheck::ImageView view(const SharedImage& image)
{
	ItkCheck::ImageView v;
	const ImageDescriptorWorld grid = image.descriptorWorld();
	v.elements = static_cast<const float*>(image.mem()->data());
	const Eigen::Vector3d origin = grid.pixelToWorld(Eigen::Vector3d::Zero());
	const Eigen::Matrix3d direction = grid.matrixToWorld().topLeftCorner<3, 3>();
	for (int r = 0; r < 3; ++r)
	{
		v.size[r] = grid.dimensions()[r];
		v.origin[r] = origin[r];
		v.spacing[r] = grid.spacing[r];
		for (int c = 0; c < 3; ++c)
			v.direction[3 * r + c] = direction(r, c);
	}
	return v;
}

}

TEST(ParametricImageRegistration, UnweightedNccAgreesWithItksCorrelationMetric)
{
	// A small fixed grid, turned, inside a larger moving grid of coarser voxels.
	const auto fixed = scene(20, 1.0, pose(15, Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(1, 0.5, -1)));
	const auto moving = scene(36, 1.2, pose(-10, Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(-0.5, 1, 0)));
	ParametricImageRegistration registration;
	ASSERT_TRUE(registration.setSimilarityMeasure(ParametricImageRegistration::NCC));
	const std::vector<Eigen::Matrix4d> motions = {Eigen::Matrix4d::Identity(), pose(0, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(2.5, -1.5, 0.7)),
												  pose(6, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-1, 2, 1.5))};
	for (std::size_t k = 0; k < motions.size(); ++k)
	{
		const std::optional<double> ncc = registration.similarity(*fixed, *moving, motions[k]);
		ASSERT_TRUE(ncc) << k;
		// Our motion moves the moving image; ITK's transform maps fixed points into the moving one.
		const Eigen::Matrix4d toMoving = motions[k].inverse();
		double a[9], b[3];
		for (int r = 0; r < 3; ++r)
		{
			b[r] = toMoving(r, 3);
			for (int c = 0; c < 3; ++c)
				a[3 * r + c] = toMoving(r, c);
		}
		const double itk = ItkCheck::correlationMetric(view(*fixed->get(0)), view(*moving->get(0)), a, b);
		ASSERT_TRUE(std::isfinite(itk)) << k;
		EXPECT_NEAR(*ncc * *ncc, -itk, 1e-6) << k;
		// The motions are not all equally good: the values tell them apart.
		EXPECT_LT(-itk, 1.0) << k;
	}
}
