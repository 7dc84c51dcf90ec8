// Masking the images of a set by a structure: rasterised at threshold 0, by the signed distance
// otherwise; the algorithm around it and its refusals.
#include "../image_math/ImageMathTestSupport.h"
#include "../support/TestMeshes.h"
#include "../toolbox/ToolboxTestSupport.h"

#include "toolbox/MaskAnatomicalStructure.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/image/ExplicitIntensityMask.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

namespace Talvenor {
namespace {

using AnatomicalStructureProcessing::MaskAnatomicalStructure;
using ToolboxTestSupport::addStructure;
using ToolboxTestSupport::box;
using ToolboxTestSupport::volume;

const Eigen::Vector3d centre(1.5, -2.0, 0.5);
constexpr double radius = 20.0;
constexpr double pi = 3.14159265358979323846;

// The finely divided sphere is built on first use and then shared by the tests. It is never
// deleted, so it stays valid until the program ends. The reference is not const: a test that
// changed the collection would change it for those that run later.
GenericASC& ballCollection()
{
	static auto* collection = [] {
		auto* c = new GenericASC;
		addStructure(*c, "Liver").meshes().set("surface", TestSupport::sphere(centre, radius, 100, 200));
		return c;
	}();
	return *collection;
}

// Ones in the mask image, in cubic millimetres.
double maskedVolume(const SharedImage& mask)
{
	const auto mem = mask.sharedMem();
	double ones = 0;
	for (std::int64_t i = 0; i < mask.descriptor().numberOfPixels(); ++i)
		ones += mem->element(i) == 1.0 ? 1 : 0;
	// The product of the spacing is the volume of one voxel; with a spacing of 1 mm the result is
	// simply the number of ones.
	return ones * mask.descriptor().spacing.prod();
}

// Asks for the GL context before each test, so the tests that switch between GPU and CPU can rely
// on it.
class Masking : public ::testing::Test
{
protected:
	void SetUp() override { ImageMathTest::glContext(); }
};

TEST_F(Masking, ThresholdZeroRasterisesTheFirstMeshByKey)
{
	GenericAnatomicalStructure structure("s");
	// Key "b" is set first on purpose of the check: the mesh chosen must be "a", the first by key
	// and not the first inserted.
	structure.meshes().set("b", box({20, 20, 20}, {30, 30, 30}));
	structure.meshes().set("a", box({-10, -10, -10}, {0, 0, 0}));
	auto images = volume(8);
	const SharedImage* mask = MaskAnatomicalStructure::mask(*images, structure, 0.0);
	ASSERT_TRUE(mask);
	const auto attached = images->mask(0);
	ASSERT_TRUE(attached);
	// The returned pointer is the very image held by the attached mask, not a copy of it.
	EXPECT_EQ(attached->maskImage(), mask);
	// The mask image holds 0 and 1, so a range from 0.5 to 1 takes the ones as inside and leaves
	// out the zeros.
	EXPECT_EQ(attached->intensityRange(), Eigen::Vector2d(0.5, 1.0));
	// The first point is in the middle of box "a" and the second in the middle of box "b", which
	// must not have been rasterised.
	EXPECT_TRUE(attached->contains({-5, -5, -5}));
	EXPECT_FALSE(attached->contains({25, 25, 25}));
	// Voxel centres on the box's faces may fall either way.
	EXPECT_GE(maskedVolume(*mask), 729.0);
	EXPECT_LE(maskedVolume(*mask), 1331.0);
}

TEST_F(Masking, DistanceThresholdsGrowAndShrink)
{
	struct Case
	{
		double threshold;
		int size;  // voxels along each axis: the ball's 40 mm and the margin
		double ball;
	};
	// The threshold 2.5 grows the grid on both sides, 40 + 2 · 2.5 = 45. The threshold -2 shrinks
	// the ball but not the grid, which stays at 40 and does not become 36.
	for (const Case& c : {Case{2.5, 45, radius + 2.5}, Case{-2.0, 40, radius - 2.0}})
	{
		SCOPED_TRACE(c.threshold);
		auto images = volume(4);
		const SharedImage* mask = MaskAnatomicalStructure::mask(*images, *ballCollection().anatomicalStructure(0), c.threshold);
		ASSERT_TRUE(mask);
		const ImageDescriptorWorld grid = mask->descriptorWorld();
		EXPECT_EQ(grid.spacing, Eigen::Vector3d::Ones());
		EXPECT_EQ(grid.dimensions(), Eigen::Vector3i::Constant(c.size));
		// The tolerance is 3 % of the ideal ball: for radius 22.5 about 47713 mm³, give or take
		// 1431. It covers the steps of the voxels and the flat faces of the mesh.
		EXPECT_NEAR(maskedVolume(*mask), 4.0 / 3 * pi * std::pow(c.ball, 3), 0.03 * 4.0 / 3 * pi * std::pow(c.ball, 3));
		// Only 0 and 1; a masked voxel lies within the grown or shrunk ball.
		const auto mem = mask->sharedMem();
		for (int z = 0; z < grid.slices; ++z)
			for (int y = 0; y < grid.height; ++y)
				for (int x = 0; x < grid.width; ++x)
				{
					const double v = mem->element(grid.index(x, y, z));
					ASSERT_TRUE(v == 0.0 || v == 1.0) << v;
					if (v == 1.0)
					{
						// Half the diagonal of a 1 mm voxel is about 0.87 mm, so the 0.9 allows
						// for a voxel centre that far beyond the surface.
						ASSERT_LE((grid.pixelToWorld(Eigen::Vector3d(x, y, z)) - centre).norm(), c.ball + 0.9);
					}
				}
	}
}

TEST_F(Masking, EveryImageGetsItsOwnMask)
{
	auto images = volume(4);
	// The temporary set goes away at the end of the statement; the shared pointer keeps its image
	// alive for the set it is added to.
	images->add(volume(5)->getShared(0));
	images->add(volume(6)->getShared(0));
	const SharedImage* last = MaskAnatomicalStructure::mask(*images, *ballCollection().anatomicalStructure(0), 2.5);
	ASSERT_TRUE(last);
	// With several images the call returns the mask of the last one; the others are reached
	// through the set.
	EXPECT_EQ(images->mask(2)->maskImage(), last);
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_TRUE(images->mask(i));
		EXPECT_EQ(&images->mask(i)->image(), images->get(0));
		// Compares each mask with those before it, so neither the mask objects nor their images
		// may be shared between two entries.
		for (int j = 0; j < i; ++j)
		{
			EXPECT_NE(images->mask(i), images->mask(j));
			EXPECT_NE(images->mask(i)->maskImage(), images->mask(j)->maskImage());
		}
	}
	// The masks are separate but come from the same structure and threshold, so their volumes must
	// be equal.
	EXPECT_EQ(maskedVolume(*images->mask(0)->maskImage()), maskedVolume(*last));
}

TEST_F(Masking, GpuAndCpuRoutesGiveTheSameMask)
{
	std::unique_ptr<SharedImage> onGpu, onCpu;
	for (bool gpu : {true, false})
	{
		ImageMathTest::GpuSwitch route(gpu);
		// A new set for each route, so the second run cannot find the mask or any GPU state left
		// by the first.
		auto images = volume(4);
		// The counter keeps running across calls, so it is read just before and only the
		// difference is compared.
		const auto attempts = ImageMathTest::gpuAttempts();
		ASSERT_TRUE(MaskAnatomicalStructure::mask(*images, *ballCollection().anatomicalStructure(0), 2.5));
		if (gpu)
		{
			EXPECT_EQ(ImageMathTest::gpuAttempts(), attempts + 3) << "fill, copy, mask";
		}
		(gpu ? onGpu : onCpu) = images->mask(0)->maskImage()->clone();
	}
	// Fatal, because the loop below runs over the CPU mask's voxels and indexes both images with
	// the same number.
	ASSERT_EQ(onGpu->descriptor().numberOfPixels(), onCpu->descriptor().numberOfPixels());
	int mismatches = 0;
	for (std::int64_t i = 0; i < onCpu->descriptor().numberOfPixels(); ++i)
		mismatches += onGpu->mem()->element(i) != onCpu->mem()->element(i);
	EXPECT_EQ(mismatches, 0);
}

TEST_F(Masking, FailuresAttachNothing)
{
	struct Case
	{
		const char* name;
		double threshold;
		bool withMesh;
		// A null message means that the call fails without logging an error, as it does when there
		// is no mesh to measure the distance to.
		const char* message;  // level 4, or none
	};
	const std::vector<Case> cases{
		{"NaN threshold", std::numeric_limits<double>::quiet_NaN(), true, "The masking threshold must be finite"},
		{"infinite threshold", std::numeric_limits<double>::infinity(), true, "The masking threshold must be finite"},
		{"no mesh to rasterise", 0.0, false, "Failed to compute mask"},
		{"no mesh to measure", 2.5, false, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GenericAnatomicalStructure structure("s");
		if (c.withMesh)
			structure.meshes().set("m", box({0, 0, 0}, {4, 4, 4}));
		auto images = volume(4);
		// Opened after the structure and the images are ready, so the count covers only what the
		// masking itself reports.
		Log::CaptureSink sink;
		EXPECT_FALSE(MaskAnatomicalStructure::mask(*images, structure, c.threshold));
		// Besides returning null, a failed call must leave the set as it was, without a half-made
		// mask.
		EXPECT_FALSE(images->mask(0));
		EXPECT_EQ(sink.count(Log::Error), c.message ? 1 : 0);
		if (c.message)
		{
			EXPECT_TRUE(sink.contains(Log::Error, "", c.message));
		}
	}
	// A set without images has nothing to mask, so the call returns null although the structure
	// has a mesh.
	SharedImageSet empty;
	EXPECT_FALSE(MaskAnatomicalStructure::mask(empty, *ballCollection().anatomicalStructure(0), 0.0));
}

TEST_F(Masking, TheAlgorithm)
{
	GenericASC collection;
	addStructure(collection, "Spleen").meshes().set("a", box({0, 0, 0}, {4, 4, 4}));
	auto& liver = addStructure(collection, "Liver");
	liver.meshes().set("a", box({-3, -3, -3}, {3, 3, 3}));
	liver.meshes().set("b", box({5, 5, 5}, {6, 6, 6}));
	auto images = volume(10);

	MaskAnatomicalStructure algorithm(*images, collection);
	// The identifier starts as the first structure of the collection, and the attribute lists all
	// of them in the collection's order, separated by commas.
	EXPECT_EQ(algorithm.p_identifier.value(), "Spleen");
	EXPECT_EQ(algorithm.p_identifier.attribute("values"), "Spleen,Liver");
	EXPECT_EQ(algorithm.p_threshold.attribute("suffix"), "mm");
	algorithm.p_identifier.setValue("Liver");
	{
		Log::CaptureSink sink;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		// Liver has two meshes. The run succeeds with the first by key, and the warning says that
		// the other was left out.
		EXPECT_TRUE(sink.contains(Log::Warning, "", "Found more than one mesh, using first one"));
		ASSERT_TRUE(images->mask(0));
		EXPECT_TRUE(images->mask(0)->contains({0, 0, 0}));
	}
	// A structure that is not there, and none asked for, are said with the structures there are.
	for (const auto& [asked, said] : {std::pair<std::string, std::string>{"Kidney", ": 'Kidney'"}, {"", ": none was given (parameter identifier)"}})
	{
		// The same algorithm object is run again with another identifier, so its status must
		// change from the earlier success to an error.
		algorithm.p_identifier.setValue(asked);
		Log::CaptureSink sink;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_TRUE(sink.contains(Log::Error, "", "Could not find anatomical structure with given identifier" + said + "; the collection's structures: 'Spleen', 'Liver'"))
			<< asked;
	}
	algorithm.p_identifier.setValue("Liver");
	algorithm.p_threshold.setValue(std::numeric_limits<double>::quiet_NaN());
	// Removes the mask left by the successful run above; otherwise the last check could not tell
	// an old mask from one attached by the refused run.
	images->setMask(nullptr, 0);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_FALSE(images->mask(0));

	// With no structures the identifier is empty, and the message ends by saying so instead of
	// listing names.
	GenericASC none;
	MaskAnatomicalStructure nothing(*images, none);
	EXPECT_EQ(nothing.p_identifier.value(), "");
	EXPECT_EQ(nothing.p_identifier.attribute("values"), "");
	Log::CaptureSink sink;
	nothing.compute();
	EXPECT_EQ(nothing.status(), Algorithm::Error);
	EXPECT_TRUE(sink.contains(Log::Error, "", "Could not find anatomical structure with given identifier: none was given (parameter identifier); the collection holds no structures"));
}

// A threshold that would grow the grid around the structure past 134217728 voxels, or past 2048
// along an axis, is refused by the algorithm before any work, naming the largest threshold that
// fits; that one, and every shrinking threshold, is taken. Structures of many proportions, drawn
// at random, against a count of the grid made here voxel by voxel along each axis.
TEST_F(Masking, AThresholdThatGrowsTheGridTooFarIsRefusedBeforeTheWork)
{
	// The grid at a threshold, as the mask makes it: 1 mm voxels over the box grown on every side.
	const auto fits = [](const Eigen::Vector3d& extent, double threshold) {
		double voxels = 1.0;
		for (int axis = 0; axis < 3; ++axis)
		{
			// The box grows on both sides, so the threshold counts twice: an extent of 2.3 mm at
			// threshold 1 gives 4.3 mm.
			const double side = extent[axis] + 2.0 * threshold;
			if (side > 2048.0)
				return false;
			// A part of a voxel takes a whole one, so 4.3 mm needs 5. At least one voxel is
			// counted, so that a flat box does not bring the product to 0 and pass whatever its
			// other sides are.
			voxels *= std::max(1.0, std::ceil(side));
		}
		return voxels <= 134217728.0;
	};
	std::mt19937 random(80);
	// These are exponents of ten, so the sides run from 1 mm to about 1585 mm and small and large
	// ones are equally likely. The fixed seed repeats the same boxes in each run.
	std::uniform_real_distribution<double> side(0.0, 3.2);
	for (int round = 0; round < 40; ++round)
	{
		Eigen::Vector3d extent(std::pow(10.0, side(random)), std::pow(10.0, side(random)), std::pow(10.0, side(random)));
		if (round % 8 == 0)
			extent.z() = 0.0;
		SCOPED_TRACE(extent.transpose());
		int largest = 0;
		// Counts up in whole millimetres until the next step no longer fits. It cannot pass 1024,
		// since twice that already uses up the 2048 allowed along an axis. It stays 0 if even 1 mm
		// is too much.
		while (largest < 1024 && fits(extent, largest + 1))
			++largest;

		GenericASC collection;
		addStructure(collection, "Body").meshes().set("outer", box({0, 0, 0}, extent));
		auto images = volume(4);
		MaskAnatomicalStructure algorithm(*images, collection);
		// Sets the parameter and asks for the refusal without computing. The threshold stays set
		// afterwards, which the compute call further down relies on.
		const auto refusal = [&](double threshold) {
			algorithm.p_threshold.setValue(threshold);
			return algorithm.parameterRefusal();
		};
		// Zero and negative thresholds do not grow the grid and must be accepted down to the
		// lowest double. The last value is the largest whole threshold that fits.
		for (const double threshold : {0.0, -1e30, -std::numeric_limits<double>::max(), static_cast<double>(largest)})
			EXPECT_EQ(refusal(threshold), "") << threshold;
		// A half lies between the whole steps counted above, so the expected answer is taken from
		// the count of the grid itself.
		EXPECT_EQ(refusal(0.5).empty(), fits(extent, 0.5));
		// Doubling 1e308 or the largest double overflows to infinity; such thresholds must still
		// be refused with the usual message.
		for (const double threshold : {largest + 1.0, 1e30, 1e308, std::numeric_limits<double>::max()})
		{
			SCOPED_TRACE(threshold);
			const std::string refused = refusal(threshold);
			EXPECT_TRUE(refused.starts_with(fmt::format("threshold={} grows 'Body' (", threshold))) << refused;
			EXPECT_TRUE(refused.ends_with(largest > 0 ? fmt::format("; threshold={} or less fits", largest)
													  : std::string("; no positive threshold fits, threshold=0 rasterises its mesh")))
				<< refused;
			Log::CaptureSink sink;
			// Runs with the threshold that refusal has just set. The text logged must be the same
			// as the one parameterRefusal returned.
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Error);
			EXPECT_TRUE(sink.contains(Log::Error, "", refused));
			EXPECT_EQ(sink.count(Log::Error), 1) << "refused before the work";
			EXPECT_FALSE(images->mask(0));
		}
	}
	// describe states the bound.
	GenericASC collection;
	auto images = volume(4);
	EXPECT_EQ(MaskAnatomicalStructure(*images, collection).p_threshold.attribute("limit"),
		"a positive threshold keeps the grid of 1 mm voxels around the structure, grown by it on every side, within 134217728 voxels, and 2048 along an axis");
}

TEST(MaskAnatomicalStructureCompatibility, TakesACollectionAndAnImageSet)
{
	GenericASC collection, other;
	auto images = volume(4);
	auto mesh = box({0, 0, 0}, {1, 1, 1});
	struct Case
	{
		const char* name;
		DataList data;
		bool fits;
	};
	// Exactly one collection and one image set are accepted, in either order; a third item, or
	// another kind in place of one of them, is turned down.
	const std::vector<Case> cases{
		{"collection, images", DataList{&collection, images.get()}, true},
		{"images, collection", DataList{images.get(), &collection}, true},
		{"three items", DataList{&collection, images.get(), &other}, false},
		{"two collections", DataList{&collection, &other}, false},
		{"images and a mesh", DataList{images.get(), mesh.get()}, false},
		{"one collection", DataList{&collection}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// With a null second argument the call only answers whether the data fits. Given a
		// pointer, it gives the same answer and also creates the algorithm.
		EXPECT_EQ(MaskAnatomicalStructure::createCompatible(c.data, nullptr), c.fits);
		Algorithm* created = nullptr;
		EXPECT_EQ(MaskAnatomicalStructure::createCompatible(c.data, &created), c.fits);
		EXPECT_EQ(created != nullptr, c.fits);
		// The caller owns what was created. For data that does not fit the pointer is still null,
		// and deleting null does nothing.
		delete created;
	}
}

}
}
