// Bounding grids, signed-distance images and resampling onto grids.
#include "../image_math/ImageMathTestSupport.h"
#include "../support/TestMeshes.h"
#include "../toolbox/ToolboxTestSupport.h"

#include "toolbox/BoundingGrids.h"

#include "host/core/Log.h"
#include "host/geometry/PointCloud.h"

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>

namespace Talvenor {
namespace {

using AnatomyPlugin::ContentType;
using AnatomyPluginUtils::boundingImageDescriptorWorld;
using AnatomyPluginUtils::distanceImage;
using AnatomyPluginUtils::resampleTo;
using ToolboxTestSupport::box;

// Rotation about z followed by a move. For a grid, the translation is the world position of its
// centre, not of its first voxel.
Eigen::Matrix4d pose(double angleAboutZ, const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleAboutZ, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	m.topRightCorner<3, 1>() = t;
	return m;
}

ImageDescriptorWorld reference(const Eigen::Matrix4d& matrix)
{
	// Size, type, channels and spacing all differ from what the cases expect, so any of them
	// leaking from the reference into the result would fail a check. Only the matrix should have
	// an influence.
	ImageDescriptor d(PixelUShort, 7, 9, 11, 3);
	d.setSpacing(Eigen::Vector3d(0.3, 0.7, 5.0), true);
	return ImageDescriptorWorld(d, matrix);
}

struct GridCase
{
	const char* name;
	std::function<void(AnatomicalStructure&)> build;
	double spacing, margin;
	std::optional<ImageDescriptorWorld> reference;
	// Also decides how far a case is checked: without a size the loop stops after the presence
	// check, and the matrix given for that case is ignored.
	std::optional<Eigen::Vector3i> size;  // none: no grid
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	// Separates two reasons for having no grid: unusable arguments log one error, while a
	// structure without suitable content gives nothing silently.
	bool logged = false;
};

void boxOf(AnatomicalStructure& s)
{
	// Extents 10, 5 and 20 with the centre at (5, 2.5, 10), from which the sizes and matrices in
	// the table follow.
	s.meshes().set("m", box({0, 0, 0}, {10, 5, 20}));
}

TEST(BoundingGrids, Sizes)
{
	const Eigen::Matrix4d centred = pose(0.0, {5, 2.5, 10});
	const Eigen::Matrix4d turned = pose(M_PI / 2, Eigen::Vector3d::Zero());
	// Each size is (extent + 2 * margin) / spacing, rounded up and at least 1. Margin 1 and
	// spacing 3 give 12 / 3 = 4, 7 / 3 up to 3 and 22 / 3 up to 8. Margin -6 leaves -2, -7 and 8,
	// hence 1, 1, 8. The flat triangle has no extent in z and still gets one slice. Spacing 0.005
	// would need 2000 x 1000 x 4000 voxels.
	std::vector<GridCase> cases{
		{"exact multiples", boxOf, 2.5, 0.0, std::nullopt, Eigen::Vector3i(4, 2, 8), centred},
		{"margin on both sides", boxOf, 3.0, 1.0, std::nullopt, Eigen::Vector3i(4, 3, 8), centred},
		{"rounded up", boxOf, 2.5, 1.0, std::nullopt, Eigen::Vector3i(5, 3, 9), centred},
		{"a negative margin leaves one voxel", boxOf, 1.0, -6.0, std::nullopt, Eigen::Vector3i(1, 1, 8), centred},
		{"flat content keeps one voxel", [](AnatomicalStructure& s) { s.meshes().set("t", TestSupport::triangle({0, 0, 3})); }, 0.5, 0.0,
		 std::nullopt, Eigen::Vector3i(2, 2, 1), pose(0.0, {0.5, 0.5, 3})},
		{"a reference's size, spacing and type play no part", boxOf, 2.5, 0.0, reference(Eigen::Matrix4d::Identity()),
		 Eigen::Vector3i(4, 2, 8), centred},
		{"a translated reference gives the same grid", boxOf, 2.5, 0.0, reference(pose(0.0, {100, -40, 3})), Eigen::Vector3i(4, 2, 8),
		 centred},
		// In the turned frame the box spans 5 along x and 10 along y.
		{"a turned reference gives its axes", boxOf, 2.5, 0.0, reference(turned), Eigen::Vector3i(2, 4, 8), pose(M_PI / 2, {5, 2.5, 10})},
		{"no content of the kinds", [](AnatomicalStructure& s) { s.keypoints()["k"] = Eigen::Vector3d(1, 2, 3); }, 1.0, 0.0, std::nullopt,
		 std::nullopt},
		{"nothing at all", [](AnatomicalStructure&) {}, 1.0, 0.0, std::nullopt, std::nullopt},
		{"zero spacing", boxOf, 0.0, 0.0, std::nullopt, std::nullopt, {}, true},
		{"negative spacing", boxOf, -1.0, 0.0, std::nullopt, std::nullopt, {}, true},
		{"NaN spacing", boxOf, std::numeric_limits<double>::quiet_NaN(), 0.0, std::nullopt, std::nullopt, {}, true},
		{"infinite spacing", boxOf, std::numeric_limits<double>::infinity(), 0.0, std::nullopt, std::nullopt, {}, true},
		{"infinite margin", boxOf, 1.0, std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt, {}, true},
		{"more voxels than a texture holds", boxOf, 0.005, 0.0, std::nullopt, std::nullopt, {}, true},
	};
	for (const GridCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		GenericAnatomicalStructure structure("s");
		c.build(structure);
		// Created after the structure is built, so it counts only what the grid computation logs.
		Log::CaptureSink sink;
		// Only meshes are asked for, which is why the structure with nothing but a keypoint yields
		// no grid.
		const auto grid = boundingImageDescriptorWorld(structure, c.spacing, c.margin, c.reference, {ContentType::Meshes});
		EXPECT_EQ(sink.count(Log::Error), c.logged ? 1 : 0);
		// Must abort on a mismatch, because the size is dereferenced below once a grid exists.
		ASSERT_EQ(grid.has_value(), c.size.has_value());
		if (!grid)
			continue;
		EXPECT_EQ(grid->dimensions(), *c.size);
		EXPECT_EQ(grid->pixelType, PixelFloat);
		EXPECT_EQ(grid->channels, 1);
		// The spacing is kept exactly as requested; the grid grows beyond the content instead of
		// the voxels being stretched to fit.
		EXPECT_EQ(grid->spacing, Eigen::Vector3d::Constant(c.spacing));
		// Compared with a tolerance, as the cosine of M_PI / 2 is not exactly 0 in floating point.
		EXPECT_LT((grid->matrixToWorld() - c.matrix).norm(), 1e-9) << grid->matrixToWorld();
	}
}

// A sphere of radius 20 mm and about 40 000 triangles on a 1 mm grid, and |x − c| − r.
class SphereDistance : public ::testing::Test
{
protected:
	void SetUp() override { ImageMathTest::glContext(); }

	static std::optional<ImageDescriptorWorld> gridAround(const AnatomicalStructure& structure, double margin)
	{
		return boundingImageDescriptorWorld(structure, 1.0, margin, std::nullopt, {ContentType::Meshes});
	}
};

TEST_F(SphereDistance, IsAccurateNearTheSurface)
{
	const Eigen::Vector3d centre(3.2, -1.7, 0.4);
	const double radius = 20.0;
	GenericAnatomicalStructure structure("s");
	structure.meshes().set("ball", TestSupport::sphere(centre, radius, 100, 200));
	// The margin of 12 exceeds the 10 mm band checked below, so the band is not cut off at the
	// border of the grid.
	const auto grid = gridAround(structure, 12.0);
	ASSERT_TRUE(grid);
	const auto distances = distanceImage(structure, *grid);
	ASSERT_TRUE(distances);
	EXPECT_EQ(distances->descriptor().pixelType, PixelFloat);
	EXPECT_EQ(distances->descriptor().dimensions(), grid->dimensions());
	EXPECT_EQ(distances->matrixToWorld(), grid->matrixToWorld());
	const auto mem = distances->sharedMem();
	ASSERT_TRUE(mem);
	double worst = 0.0;
	int checked = 0, wrongSign = 0;
	for (int z = 0; z < grid->slices; ++z)
		for (int y = 0; y < grid->height; ++y)
			for (int x = 0; x < grid->width; ++x)
			{
				const double truth = (grid->pixelToWorld(Eigen::Vector3d(x, y, z)) - centre).norm() - radius;
				const double found = mem->element(grid->index(x, y, z));
				// Accuracy is required only within 10 mm of the surface; farther away the sign
				// alone is checked.
				if (std::abs(truth) <= 10.0)
				{
					worst = std::max(worst, std::abs(found - truth));
					++checked;
				}
				// Voxels within 1 mm of the surface are exempt, because an error within the 0.9
				// allowed below could flip their sign.
				if (std::abs(truth) > 1.0 && (found < 0) != (truth < 0))
					++wrongSign;
			}
	// Guards against a loop that checked too little. The band is the shell between radii 10 and
	// 30, about 108,900 cubic millimetres, so at one voxel each slightly more than 100,000 are
	// expected.
	EXPECT_GT(checked, 100000);
	EXPECT_LE(worst, 0.9);
	EXPECT_EQ(wrongSign, 0);
}

TEST_F(SphereDistance, UnionOfTwoSpheresOnBothRoutes)
{
	// The centres are about 13.04 apart and the radii add up to 19, so the spheres overlap and
	// some voxels lie inside both.
	const Eigen::Vector3d a(-6, 0, 0), b(7, 1, 0);
	GenericAnatomicalStructure structure("s");
	structure.meshes().set("b", TestSupport::sphere(b, 9.0, 40, 80));
	structure.meshes().set("a", TestSupport::sphere(a, 10.0, 40, 80));
	const auto grid = gridAround(structure, 4.0);
	ASSERT_TRUE(grid);
	std::unique_ptr<SharedImage> onGpu, onCpu;
	{
		ImageMathTest::GpuSwitch gpu(true);
		// Taken as a starting value so that attempts made before this call do not enter the
		// difference.
		const auto attempts = ImageMathTest::gpuAttempts();
		onGpu = distanceImage(structure, *grid);
		ASSERT_TRUE(onGpu);
		EXPECT_EQ(ImageMathTest::gpuAttempts(), attempts + 3) << "fill, copy and union";
		EXPECT_TRUE(onGpu->glIsCurrent()) << "the GPU declined";
		// The result stays on the GPU without CPU memory; the elements are fetched only by
		// sharedMem further down.
		EXPECT_FALSE(onGpu->hasMem());
	}
	{
		ImageMathTest::GpuSwitch cpu(false);
		onCpu = distanceImage(structure, *grid);
		ASSERT_TRUE(onCpu);
		EXPECT_FALSE(onCpu->hasGl());
	}
	const auto gpuMem = onGpu->sharedMem(), cpuMem = onCpu->sharedMem();
	ASSERT_TRUE(gpuMem && cpuMem);
	int mismatches = 0, notUnited = 0;
	for (int z = 0; z < grid->slices; ++z)
		for (int y = 0; y < grid->height; ++y)
			for (int x = 0; x < grid->width; ++x)
			{
				const std::int64_t i = grid->index(x, y, z);
				// Exact equality, without a tolerance, is required between the two routes.
				if (gpuMem->element(i) != cpuMem->element(i))
					++mismatches;
				const Eigen::Vector3d p = grid->pixelToWorld(Eigen::Vector3d(x, y, z));
				// Inside either sphere is inside; the magnitude is the smaller of the two.
				const double da = (p - a).norm() - 10.0, db = (p - b).norm() - 9.0;
				// Where a voxel lies inside both spheres this differs from the plain minimum:
				// distances -2 and -4 give -2.
				const double truth = std::min(std::abs(da), std::abs(db)) * (std::min(da, db) < 0 ? -1.0 : 1.0);
				if (std::abs(cpuMem->element(i) - truth) > 0.9)
					++notUnited;
			}
	EXPECT_EQ(mismatches, 0);
	EXPECT_EQ(notUnited, 0);
}

TEST_F(SphereDistance, FailuresGiveNothing)
{
	GenericAnatomicalStructure clouds("s");
	clouds.pointClouds().set("p", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {4, 4, 4}}));
	// The grid is built from the point cloud on purpose: it is valid, so the missing result below
	// is due to there being no mesh to measure from.
	const auto cloudGrid = boundingImageDescriptorWorld(clouds, 1.0, 1.0, std::nullopt, {ContentType::PointClouds});
	ASSERT_TRUE(cloudGrid);
	for (bool gpu : {true, false})
	{
		SCOPED_TRACE(gpu ? "GPU" : "CPU");
		ImageMathTest::GpuSwitch route(gpu);
		{
			Log::CaptureSink sink;
			EXPECT_FALSE(distanceImage(clouds, *cloudGrid));
			// Counts entries of every level: having no mesh is not treated as an error.
			EXPECT_EQ(sink.count(), 0);
		}

		GenericAnatomicalStructure three("s");
		three.meshes().set("a", box({0, 0, 0}, {4, 4, 4}));
		// An empty mesh between two usable ones. One failing mesh voids the whole result; no union
		// of the remaining two is returned.
		three.meshes().set("b", std::make_unique<Mesh>());
		three.meshes().set("c", box({2, 2, 2}, {6, 6, 6}));
		const auto grid = gridAround(three, 1.0);
		ASSERT_TRUE(grid);
		Log::CaptureSink sink;
		EXPECT_FALSE(distanceImage(three, *grid));
		EXPECT_EQ(sink.count(Log::Error), 1);
		EXPECT_TRUE(sink.contains(Log::Error, "", "Failed to compute distance volume for mesh with key:b"));

		ImageDescriptorWorld huge = *grid;
		// Width and height stay tiny, so it is the slice count alone that makes this grid too
		// large.
		huge.setDimensions(Eigen::Vector3i(4, 4, 2049));
		Log::CaptureSink tooLarge;
		EXPECT_FALSE(distanceImage(three, huge));
		EXPECT_EQ(tooLarge.count(Log::Error), 1);
	}
}

TEST(Resampling, OntoAGridInWorldSpace)
{
	// A ramp along world x on a turned, moved image.
	ImageDescriptor d(PixelFloat, 12, 10, 8);
	// The image spans 12 x 15 x 16 mm and the target grid 7.5 x 6.25 x 5 mm around the same
	// centre, so even when turned against each other all target voxels fall inside the image.
	d.setSpacing(Eigen::Vector3d(1.0, 1.5, 2.0), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(pose(M_PI / 2, {3, -2, 1}));
	const ImageDescriptorWorld placed = image->descriptorWorld();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
				image->mem()->setElement(d.index(x, y, z), placed.pixelToWorld(Eigen::Vector3d(x, y, z)).x());
	// A snapshot to prove later that resampling, and writing to its result, leave the source
	// alone.
	const auto before = image->clone();

	ImageDescriptor target(PixelFloat, 6, 5, 4);
	target.setSpacing(Eigen::Vector3d::Constant(1.25), true);
	const ImageDescriptorWorld grid(target, pose(0.3, {3, -2, 1}));
	const auto resampled = resampleTo(*image, grid);
	ASSERT_TRUE(resampled);
	EXPECT_NE(resampled.get(), image.get());
	EXPECT_EQ(resampled->descriptor().dimensions(), Eigen::Vector3i(6, 5, 4));
	EXPECT_EQ(resampled->matrixToWorld(), grid.matrixToWorld());
	// Linear interpolation reproduces a linear ramp up to rounding, so each target voxel should
	// hold its own world x; the tolerance covers float precision.
	for (int z = 0; z < 4; ++z)
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 6; ++x)
				EXPECT_NEAR(resampled->mem()->element(target.index(x, y, z)), grid.pixelToWorld(Eigen::Vector3d(x, y, z)).x(), 1e-4);
	// The caller's image is where it was, and the copy is independent of it.
	EXPECT_EQ(image->matrixToWorld(), before->matrixToWorld());
	// If the result shared memory with the source, this write would show up in the comparison that
	// follows.
	resampled->mem()->setElement(0, 1000.0);
	for (std::int64_t i = 0; i < d.numberOfElements(); ++i)
		ASSERT_EQ(image->mem()->element(i), before->mem()->element(i));

	// Voxels outside the image read 0; a set keeps its image count.
	const ImageDescriptorWorld far(target, pose(0.0, {500, 0, 0}));
	SharedImageSet set(image);
	set.add(before->clone());
	const auto outside = resampleTo(set, far);
	ASSERT_TRUE(outside);
	// Aborts on a wrong count, as the second image is accessed next.
	ASSERT_EQ(outside->size(), 2);
	EXPECT_EQ(outside->get(1)->mem()->element(7), 0.0);

	// Nothing to resample gives nothing.
	SharedImageSet empty;
	EXPECT_FALSE(resampleTo(empty, grid));
}

}
}
