// Centres of objects, structures and collections, and the centre of mass of images: one table
// of structures, the collection rules, the image sums, and one fixture on both evaluation paths.
#include "../image_math/ImageMathTestSupport.h"
#include "../support/TestMeshes.h"
#include "../toolbox/ToolboxTestSupport.h"

#include "toolbox/Centres.h"

#include "host/geometry/Graph.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/Spline.h"

#include <Eigen/Geometry>

#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace Talvenor {
namespace {

using AnatomyPluginUtils::approximateCenter;
using AnatomyPluginUtils::centerOfMass;
using ToolboxTestSupport::addStructure;
using ToolboxTestSupport::box;

// Only the last column is filled and the 3 x 3 block stays the identity, so a pose made here
// shifts points without turning them.
Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

// A float image of 4 x 3 x 2 voxels of spacing (0.5, 1, 2), placed off the origin, zero but for
// the voxel (x, y, z) holding `value` in channel 0.
std::shared_ptr<SharedImage> oneVoxel(int x, int y, int z, double value, int channels = 1)
{
	ImageDescriptor d(PixelFloat, 4, 3, 2, channels);
	d.setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	auto image = std::make_shared<SharedImage>(d);
	image->setMatrixToWorld(translation(Eigen::Vector3d(5, -2, 7)));
	// The index is given without a channel, so the value goes to channel 0 even when the image has
	// more.
	image->mem()->setElement(d.index(x, y, z), value);
	return image;
}

// Expected positions go through the image's own world descriptor, so they include the spacing and
// the offset set in oneVoxel and need no numbers worked out by hand.
Eigen::Vector3d worldOf(const SharedImage& image, int x, int y, int z)
{
	return image.descriptorWorld().pixelToWorld(Eigen::Vector3d(x, y, z));
}

// One row of the table: build fills a fresh structure, and expected is the centre, or nullopt
// where approximateCenter must return nothing.
struct StructureCase
{
	const char* name;
	std::function<void(AnatomicalStructure&)> build;
	std::optional<Eigen::Vector3d> expected;
};

TEST(Centres, OfStructures)
{
	const std::vector<StructureCase> cases{
		{"a keypoint wins over a mesh",
		 [](AnatomicalStructure& s) {
			 // This box runs from -50 to 100, so its centre is 25 on each axis. If the mesh
			 // counted at all beside the keypoint, the result would miss (1, 2, 3).
			 s.meshes().set("m", box({-50, -50, -50}, {100, 100, 100}));
			 s.keypoints()["k"] = Eigen::Vector3d(1, 2, 3);
		 },
		 Eigen::Vector3d(1, 2, 3)},
		{"keypoints average",
		 [](AnatomicalStructure& s) {
			 s.keypoints()["a"] = Eigen::Vector3d(0, 0, 0);
			 s.keypoints()["b"] = Eigen::Vector3d(2, 4, 6);
		 },
		 Eigen::Vector3d(1, 2, 3)},
		{"a mesh without vertices is skipped",
		 [](AnatomicalStructure& s) {
			 // A mesh without vertices must not count as a contribution at the origin: averaged
			 // with the full box it would give (0.5, 1, 1.5) instead of (1, 2, 3).
			 s.meshes().set("empty", std::make_unique<Mesh>());
			 s.meshes().set("full", box({0, 0, 0}, {2, 4, 6}));
		 },
		 Eigen::Vector3d(1, 2, 3)},
		{"a mesh moved by its matrix",
		 [](AnatomicalStructure& s) {
			 auto mesh = box({0, 0, 0}, {2, 4, 6});
			 // The box's own centre is (1, 2, 3); the matrix adds 10 in x. A centre taken from the
			 // raw vertices would leave that out.
			 mesh->setMatrixToWorld(translation({10, 0, 0}));
			 s.meshes().set("m", std::move(mesh));
		 },
		 Eigen::Vector3d(11, 2, 3)},
		{"splines count once each, whatever their length",
		 [](AnatomicalStructure& s) {
			 // The mean is taken of each spline's centre: 0 and 10 give 5. Pooling the points
			 // instead would give 10000 / 1001, about 9.99, as the long spline has 1000 of them.
			 s.splines().set("short", std::make_unique<Spline>(Spline::Points{{0, 0, 0}}));
			 Spline::Points many(1000, Eigen::Vector3d(10, 0, 0));
			 s.splines().set("long", std::make_unique<Spline>(many));
			 // The cloud at x = -100 has to be ignored, because splines are there to answer first.
			 s.pointClouds().set("p", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{-100, 0, 0}}));
		 },
		 Eigen::Vector3d(5, 0, 0)},
		{"graphs before point clouds",
		 [](AnatomicalStructure& s) {
			 auto graph = std::make_unique<Graph>();
			 // The nodes average to (0, 0, 2) and the graph's matrix adds 1 in y, which makes (0,
			 // 1, 2). The cloud below must not pull the result towards x = -100.
			 graph->addNode(Eigen::Vector3d(0, 0, 0));
			 graph->addNode(Eigen::Vector3d(0, 0, 4));
			 graph->setMatrixToWorld(translation({0, 1, 0}));
			 s.graphs().set("g", std::move(graph));
			 s.pointClouds().set("p", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{-100, 0, 0}}));
		 },
		 Eigen::Vector3d(0, 1, 2)},
		{"point clouds before meshes",
		 [](AnatomicalStructure& s) {
			 // The two points average to (2, 2, 2), while the box below is centred at 25 on each
			 // axis and must not take part.
			 s.pointClouds().set("p", std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 1, 1}, {3, 3, 3}}));
			 s.meshes().set("m", box({-50, -50, -50}, {100, 100, 100}));
		 },
		 Eigen::Vector3d(2, 2, 2)},
		{"meshes before images",
		 [](AnatomicalStructure& s) {
			 s.meshes().set("m", box({0, 0, 0}, {2, 2, 2}));
			 // The image has mass and lies off the origin, so if it were mixed in it would move
			 // the result away from the box's centre (1, 1, 1).
			 s.images().set("i", std::make_unique<SharedImageSet>(oneVoxel(0, 0, 0, 1.0)));
		 },
		 Eigen::Vector3d(1, 1, 1)},
		{"images last",
		 [](AnatomicalStructure& s) {
			 // The expected value comes from a second image built with the same arguments, since
			 // the one made here is handed to the structure. The plane beside it adds nothing.
			 s.images().set("i", std::make_unique<SharedImageSet>(oneVoxel(1, 2, 0, 3.0)));
			 s.planes()["p"] = Eigen::Vector4d(0, 0, 1, 5);
		 },
		 worldOf(*oneVoxel(1, 2, 0, 3.0), 1, 2, 0)},
		{"planes and deformations only give nothing",
		 [](AnatomicalStructure& s) {
			 s.planes()["p"] = Eigen::Vector4d(0, 0, 1, 5);
			 s.deformations()["d"] = AnatomicalStructureDeformation(ScaledIso3(std::nullopt));
		 },
		 std::nullopt},
		{"empty objects only give nothing",
		 [](AnatomicalStructure& s) {
			 // Four kinds of object are present but none has a point, so the search must pass
			 // through them and end without a value, not with the origin or a division by zero.
			 s.meshes().set("m", std::make_unique<Mesh>());
			 s.pointClouds().set("p", std::make_unique<PointCloud>());
			 s.graphs().set("g", std::make_unique<Graph>());
			 s.splines().set("s", std::make_unique<Spline>());
		 },
		 std::nullopt},
	};
	for (const StructureCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A new structure for each case, so nothing set by an earlier row can win by priority in a
		// later one.
		GenericAnatomicalStructure structure("s");
		c.build(structure);
		const auto centre = approximateCenter(structure);
		// This has to be fatal: the block below dereferences the result, which is only allowed
		// once both sides are known to agree on having a value.
		ASSERT_EQ(centre.has_value(), c.expected.has_value());
		if (c.expected)
		{
			EXPECT_LT((*centre - *c.expected).norm(), 1e-9) << centre->transpose();
		}
	}
}

TEST(Centres, OfObjectsWithoutPoints)
{
	EXPECT_FALSE(approximateCenter(Mesh()));
	EXPECT_FALSE(approximateCenter(PointCloud()));
	EXPECT_FALSE(approximateCenter(Graph()));
	EXPECT_FALSE(approximateCenter(Spline()));
	EXPECT_FALSE(approximateCenter(SharedImageSet()));
}

TEST(Centres, OfCollections)
{
	GenericASC collection(false);
	EXPECT_FALSE(approximateCenter(collection));
	// A structure without content adds nothing and is not counted in the divisor either; otherwise
	// the mean checked below would be divided by three.
	addStructure(collection, "empty");
	EXPECT_FALSE(approximateCenter(collection));
	addStructure(collection, "a").keypoints()["k"] = Eigen::Vector3d(0, 0, 0);
	// A big structure counts as much as a small one.
	addStructure(collection, "b").meshes().set("m", TestSupport::sphere({4, 0, 0}, 3.0, 30, 60));
	// The keypoint at x = 0 and the sphere around x = 4 weigh the same, hence x = 2. Weighting by
	// vertices or by volume would pull the result almost to 4.
	auto centre = approximateCenter(collection);
	ASSERT_TRUE(centre);
	EXPECT_LT((*centre - Eigen::Vector3d(2, 0, 0)).norm(), 1e-9);

	// The collection's own content is one more contribution.
	collection.keypoints()["own"] = Eigen::Vector3d(0, 6, 0);
	// Now three contributions of equal weight: x is (0 + 4 + 0) / 3 = 4/3 and y is (0 + 0 + 6) / 3
	// = 2.
	centre = approximateCenter(collection);
	ASSERT_TRUE(centre);
	EXPECT_LT((*centre - Eigen::Vector3d(4.0 / 3, 2, 0)).norm(), 1e-9);
}

TEST(Centres, OfImageSetsSkipImagesWithoutMass)
{
	SharedImageSet images;
	images.add(oneVoxel(0, 0, 0, 0.0));
	images.add(oneVoxel(3, 1, 1, 2.0));
	// Negative mass and no memory drop their image too.
	images.add(oneVoxel(2, 2, 0, -1.0));
	images.add(std::make_shared<SharedImage>(ImageDescriptor(PixelFloat, 2, 2, 2), false));
	// Of the four images only the second has positive mass, so the centre of the set must be
	// exactly that image's voxel.
	const auto centre = approximateCenter(images);
	ASSERT_TRUE(centre);
	EXPECT_LT((*centre - worldOf(*images.get(1), 3, 1, 1)).norm(), 1e-9);

	// With no image left after the skipping there is no centre, instead of one divided by a mass
	// of zero.
	SharedImageSet zeros;
	zeros.add(oneVoxel(0, 0, 0, 0.0));
	EXPECT_FALSE(approximateCenter(zeros));
}

TEST(Centres, CentreOfMassOfOneVoxel)
{
	const auto image = oneVoxel(3, 1, 1, 2.5);
	// The first three entries are the world position and the fourth is the mass, the sum of the
	// values times the volume of a voxel: 2.5 · (0.5 · 1 · 2) = 2.5.
	const Eigen::Vector4d found = centerOfMass(*image);
	EXPECT_LT((found.head<3>() - worldOf(*image, 3, 1, 1)).norm(), 1e-9);
	EXPECT_DOUBLE_EQ(found[3], 2.5 * 0.5 * 1.0 * 2.0);

	// With a threshold, a voxel above it counts as 1 whatever its value, so the mass becomes the
	// volume of a single voxel, 1.0, and no longer 2.5.
	const Eigen::Vector4d below = centerOfMass(*image, 2.0);
	EXPECT_LT((below.head<3>() - worldOf(*image, 3, 1, 1)).norm(), 1e-9);
	EXPECT_DOUBLE_EQ(below[3], 1.0);
	// The comparison is strict: a voxel that equals the threshold is left out, which leaves mass
	// 0.
	EXPECT_EQ(centerOfMass(*image, 2.5)[3], 0.0);

	// Channel 1 is ignored: heavy values there move nothing.
	auto twoChannels = oneVoxel(1, 0, 1, 4.0, 2);
	const ImageDescriptor& d = twoChannels->descriptor();
	// The fourth index selects channel 1. The voxel also lies elsewhere than the one in channel 0,
	// so using it would shift the position as well as the mass.
	twoChannels->mem()->setElement(d.index(0, 2, 0, 1), 1000.0);
	const Eigen::Vector4d weighted = centerOfMass(*twoChannels);
	EXPECT_LT((weighted.head<3>() - worldOf(*twoChannels, 1, 0, 1)).norm(), 1e-9);
	EXPECT_DOUBLE_EQ(weighted[3], 4.0);

	// Without memory there are no sums: mass 0.
	EXPECT_EQ(centerOfMass(SharedImage(ImageDescriptor(PixelFloat, 2, 2, 2), false))[3], 0.0);
}

// Float and double images in CPU memory are summed in one pass of their own: its sums equal the
// engine's reduction of the formula's tree to the bit, for every thread count.
TEST(Centres, CentreOfMassInOnePassEqualsTheFormula)
{
	ImageMathTest::GpuSwitch cpu(false);
	struct Case
	{
		PixelType type;
		int channels;
		std::optional<double> threshold;
		// 0 stands for OpenMP's default count, read before the loop; a positive number is set as
		// it is.
		int threads;
	};
	const Case cases[] = {
		{PixelFloat, 1, std::nullopt, 0}, {PixelFloat, 1, std::nullopt, 1}, {PixelDouble, 1, std::nullopt, 3},
		{PixelFloat, 2, std::nullopt, 5}, {PixelFloat, 1, 0.3, 0},          {PixelDouble, 2, -0.2, 3},
	};
	// Read before the first change, because omp_set_num_threads stays in force after a case ends.
	const int defaultThreads = omp_get_max_threads();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "type " << c.type << ", channels " << c.channels << ", threshold "
										<< c.threshold.value_or(std::nan("")) << ", threads " << c.threads);
		auto image = ImageMathTest::makeImage(c.type, 23, 17, 11, c.channels);
		image->setSpacing(Eigen::Vector3d(0.7, 1.1, 1.9), true);
		Eigen::Matrix4d pose = translation(Eigen::Vector3d(12.5, -3.25, 40.0));
		// Only the 3 x 3 block is replaced, so the translation survives. With the turn, each world
		// coordinate depends on all three voxel indices.
		pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, -2, 3).normalized()).toRotationMatrix();
		image->setMatrixToWorld(pose);
		// The generator is seeded anew in each case, so its values are repeatable. They run from
		// -1 to 3, which puts voxels on both sides of the thresholds 0.3 and -0.2.
		std::mt19937 random(11);
		std::uniform_real_distribution<double> value(-1.0, 3.0);
		ImageMathTest::fill(*image, [&](std::int64_t) { return value(random); });

		omp_set_num_threads(c.threads > 0 ? c.threads : defaultThreads);
		using namespace ImageMath;
		const auto coordinates = makeCoordinates(*image, WorldCoordinates);
		const ConstImageArray values(*image);
		// Each voxel gives (x, y, z, 1) times its weight, so the four sums are the weighted
		// coordinates and the total weight. The weight is the value itself, or the outcome of the
		// comparison when there is a threshold.
		const Eigen::VectorXd sums =
			c.threshold ? sum(combineChannels(coordinates, 1.0) * (values > *c.threshold).streamChannels(4)).evalCpu(nullptr)
						: sum(combineChannels(coordinates, 1.0) * values.streamChannels(4)).evalCpu(nullptr);
		const Eigen::Vector4d found = centerOfMass(*image, c.threshold);
		// Reset only after both results were computed with the case's thread count, and before the
		// first fatal assertion, which could otherwise leave the count changed for later tests.
		omp_set_num_threads(defaultThreads);
		ASSERT_EQ(sums.size(), 4);
		for (int k = 0; k < 3; ++k)
			EXPECT_EQ(found[k], sums[k] / sums[3]) << "axis " << k;
		// Compared exactly, so the order of the factors matters: the voxel volume is multiplied
		// out first and then applied to the sum. Another grouping may differ in the last bit.
		EXPECT_EQ(found[3], 0.7 * 1.1 * 1.9 * sums[3]);
	}
}

// The structure of images, one weighted by a ramp, evaluated with and without the GPU.
TEST(Centres, GpuAndCpuAgree)
{
	ImageMathTest::glContext();
	GenericAnatomicalStructure structure("s");
	auto images = std::make_unique<SharedImageSet>();
	for (int k = 0; k < 2; ++k)
	{
		ImageDescriptor d(PixelUShort, 9, 7, 5);
		d.setSpacing(Eigen::Vector3d(0.8, 1.1, 2.0), true);
		auto image = std::make_shared<SharedImage>(d);
		// Whole numbers from 0 to 22, which an unsigned short holds exactly. The factor is 7 for
		// the first image and 8 for the second, so their patterns differ.
		ImageMathTest::fill(*image, [k](std::int64_t i) { return static_cast<double>((i * (7 + k)) % 23); });
		image->setMatrixToWorld(translation(Eigen::Vector3d(k * 3.0, -1.0, 2.0)));
		images->add(image);
	}
	structure.images().set("i", std::move(images));
	std::optional<Eigen::Vector3d> onGpu, onCpu;
	Eigen::Vector4d gpuMass, cpuMass;
	{
		ImageMathTest::GpuSwitch gpu(true);
		onGpu = approximateCenter(structure);
		// The threshold 11 splits the values 0 to 22, so the thresholded formula is run on this
		// route as well.
		gpuMass = centerOfMass(*structure.images()["i"].value()->get(0), 11.0);
		// Without this check the test could pass by comparing the CPU with itself, had the GPU
		// route fallen back.
		EXPECT_TRUE(structure.images()["i"].value()->get(0)->hasGl()) << "the GPU declined";
	}
	{
		ImageMathTest::GpuSwitch cpu(false);
		onCpu = approximateCenter(structure);
		cpuMass = centerOfMass(*structure.images()["i"].value()->get(0), 11.0);
	}
	ASSERT_TRUE(onGpu && onCpu);
	EXPECT_LT((*onGpu - *onCpu).norm(), 1e-9);
	// The mass is a count of voxels times the same voxel volume, so both routes must give the
	// identical number; the positions are sums of rounded products and get a tolerance.
	EXPECT_EQ(gpuMass[3], cpuMass[3]);
	EXPECT_LT((gpuMass.head<3>() - cpuMass.head<3>()).norm(), 1e-9);
}

}
}
