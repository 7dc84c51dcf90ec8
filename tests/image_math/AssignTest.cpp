// Assignment to images and image sets, resampling and sums: their edge cases and refusals.
#include "ElementaryFamilies.h"
#include "ImageMathTestSupport.h"

#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvenor::ImageMathTest {
namespace {

// The tests assign expression trees to small images whose values follow from the element index, so
// each expected result can be worked out by hand. Besides the values they check the traces an
// assignment leaves: the memory version, the presence of a GL copy and the log. Parameterized
// tests run once per device path, while tests about threads or pool tasks set the path themselves.
// The row-wise sums are checked against a plain loop that evaluates the same tree voxel by voxel,
// which needs a single thread for equality to the bit.
constexpr const char* kCategory = "";

// Runs each test once on the CPU path and once GPU first.
class OnBothPaths : public ::testing::TestWithParam<bool>
{
protected:
	// The switch member is constructed before SetUp runs, so the path is already chosen when the
	// context is requested; the CPU runs do not ask for one.
	void SetUp() override
	{
		if (GetParam())
			glContext();
	}
	bool gpu() const { return GetParam(); }
	// The fixture is created anew for each test, and the switch lives exactly as long as it does.
	GpuSwitch m_switch{GetParam()};
};

// The result becomes the last part of the test's name, where gtest accepts only unique names
// without spaces or punctuation.
std::string pathName(const ::testing::TestParamInfo<bool>& info)
{
	return info.param ? "Gpu" : "Cpu";
}

// ---- single images -----------------------------------------------------------------------------

TEST(Assign, EightAndNineSlicesAgree)
{
	GpuSwitch cpu(false);
	EXPECT_EQ(internal::kernelThreads(1), 1);
	// Eight slices are the last count handled by one thread; from nine on, all OpenMP threads take
	// part. The loop below therefore covers both sides of the border as well as a single slice.
	EXPECT_EQ(internal::kernelThreads(8), 1);
	EXPECT_EQ(internal::kernelThreads(9), omp_get_max_threads());
	for (int slices : {8, 9, 1})
	{
		auto source = makeImage(PixelShort, 5, 3, slices, 2);
		auto target = makeImage(PixelShort, 5, 3, slices, 2);
		// The values run from -8 to 8, so abs has negative, zero and positive input.
		fill(*source, [](std::int64_t i) { return static_cast<double>(i % 17) - 8.0; });
		ASSERT_TRUE(assign(ImageArray(*target), abs(ConstImageArray(*source)) * 3.0 - 2.0));
		// The bound counts elements, not voxels, because of the two channels. Element 0 holds -8
		// and must become 8 * 3 - 2 = 22; element 8 holds 0 and must become -2.
		for (std::int64_t i = 0; i < 5 * 3 * slices * 2; ++i)
			ASSERT_EQ(elements<short>(*target)[i], std::abs(i % 17 - 8) * 3 - 2) << slices << " slices, element " << i;
	}
}

TEST(Assign, EmptyAndSingleVoxelImages)
{
	GpuSwitch cpu(false);
	// With zero slices the image has a memory object but no voxel in it.
	auto empty = std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelFloat, 4, 4, 0)));
	const auto version = empty->memVersion();
	EXPECT_TRUE(assign(ImageArray(*empty), Scalar<double>(1.0)));
	// An assignment without voxels still succeeds and counts as one change of the memory.
	EXPECT_EQ(empty->memVersion(), version + 1);

	auto voxel = makeImage(PixelHalfFloat, 1, 1, 1);
	// The CPU memory of a half-float image is accessed as float.
	elements<float>(*voxel)[0] = 1.5f;
	// The operand is the target itself, which works because each voxel depends only on its own old
	// value: 1.5 * 2 = 3.
	EXPECT_TRUE(assign(ImageArray(*voxel), ConstImageArray(*voxel) * 2.0));
	EXPECT_EQ(elements<float>(*voxel)[0], 3.0f);
}

TEST(Assign, ALabelWrittenOverTheTargetItself)
{
	GpuSwitch cpu(false);
	auto mask = makeImage(PixelUByte, 3, 1, 1);
	auto labels = makeImage(PixelUByte, 3, 1, 1);
	elements<unsigned char>(*mask)[1] = 1;
	fill(*labels, [](std::int64_t i) { return 7.0 + static_cast<double>(i); });
	// The same leaf serves as the target and as the branch for unmasked voxels, so those are
	// written back with their own value.
	const ImageArray target(*labels);
	// The labels start as 7, 8, 9 and only voxel 1 is masked, so the result is 7, 3, 9.
	ASSERT_TRUE(assign(target, (ConstImageArray(*mask) > 0.5).select(Scalar<float>(3.0f), target)));
	EXPECT_EQ(elements<unsigned char>(*labels)[0], 7);
	EXPECT_EQ(elements<unsigned char>(*labels)[1], 3);
	EXPECT_EQ(elements<unsigned char>(*labels)[2], 9);
}

TEST_P(OnBothPaths, GpuResultIsNotMarkedAsCpuChange)
{
	auto source = makeImage(PixelFloat, 4, 4, 2);
	auto target = makeImage(PixelFloat, 4, 4, 2);
	fill(*source, [](std::int64_t i) { return static_cast<double>(i); });
	const auto version = target->memVersion();
	ASSERT_TRUE(assign(ImageArray(*target), (ConstImageArray(*source) <= 5.0).cast<float>()));
	// The memory version counts changes made on the CPU side. A GPU result leaves it alone and
	// shows up as a GL copy instead.
	EXPECT_EQ(target->memVersion(), gpu() ? version : version + 1);
	EXPECT_EQ(target->hasGl(), gpu());
	// On the GPU path this read must already deliver the GPU's result. Element 5 holds exactly 5
	// and passes the inclusive comparison; element 6 does not.
	EXPECT_EQ(elements<float>(*target)[5], 1.0f);
	EXPECT_EQ(elements<float>(*target)[6], 0.0f);
}

// Leaves that do not fit the target, targets without memory: refused before any evaluation,
// the target untouched and unmarked, on both paths.
TEST_P(OnBothPaths, RefusesWhatCannotRun)
{
	auto target = makeImage(PixelFloat, 4, 3, 2, 1);
	// This fill brings the memory version to 1, the value the check below expects to find
	// unchanged.
	fill(*target, [](std::int64_t) { return 7.0; });
	auto otherType = makeImage(PixelShort, 4, 3, 2, 1);
	auto otherSize = makeImage(PixelFloat, 4, 3, 3, 1);
	auto otherChannels = makeImage(PixelFloat, 4, 3, 2, 2);
	SharedImage noMemory(ImageDescriptor(PixelFloat, 4, 3, 2, 1), false);
	// The assignment is evaluated as the lambda's argument, so the checks inside see the target as
	// the refused call left it.
	auto check = [&](bool ok, const std::string& message) {
		SCOPED_TRACE(message);
		EXPECT_FALSE(ok);
		EXPECT_EQ(target->memVersion(), 1u);
		EXPECT_EQ(elements<float>(*target)[0], 7.0f);
		EXPECT_FALSE(target->hasGl());
	};
	{
		Log::CaptureSink log;
		check(assign(ImageArray(*target), ConstImageArray(*otherType) + 1.0), "element type");
		// The sizes and channels agree here, so the message can only be about the type: 5122 is
		// the short operand and 5126 the float target.
		EXPECT_TRUE(log.contains(Log::Error, kCategory,
								 "Image math: an operand of 4x3x2 with 1 channels of pixel type 5122 does not fit 1 channels of a target of "
								 "4x3x2 with 1 channels of pixel type 5126"));
	}
	{
		Log::CaptureSink log;
		check(assign(ImageArray(*target), ConstImageArray(*otherSize) + 1.0), "size");
		check(assign(ImageArray(*target), ConstImageArray(*otherChannels) + 1.0), "channels");
		// The operand has one channel, so index 1 is already one past its last.
		check(assign(ImageArray(*target), ConstImageArray(*target).channels({1})), "channel view beyond the operand");
		check(assign(ImageArray(*target), ConstImageArray(noMemory) + 1.0), "operand without memory");
		// Each refused assignment logs exactly one error.
		EXPECT_EQ(log.count(Log::Error), 4);
	}

	Log::CaptureSink log;
	SharedImage unknown(ImageDescriptor(static_cast<PixelType>(5128), 2, 2, 2), false);
	// A scalar fits any target, so the refusal comes from the target alone.
	EXPECT_FALSE(assign(ImageArray(unknown), Scalar<double>(1.0)));
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "Image math: the target image has no CPU memory"));
	// operator= keeps its signature and refuses the same way.
	ImageArray leaf(*target);
	// No success value is looked at here, so the unchanged voxel is what shows the refusal.
	leaf = ConstImageArray(*otherType) * 2.0;
	EXPECT_EQ(elements<float>(*target)[0], 7.0f);
}

// ---- image sets --------------------------------------------------------------------------------

struct ThreeImages
{
	explicit ThreeImages(PixelType type)
	{
		for (int i = 0; i < 3; ++i)
		{
			auto image = makeImage(type, 4, 4, 2);
			// Each image is filled with one constant, 10, 20 and 30 in order, so a mix-up between
			// images shows in any element.
			fill(*image, [i](std::int64_t) { return 10.0 * (i + 1); });
			set.add(image);
		}
	}
	// An image has 4 * 4 * 2 = 32 elements, so element may run from 0 to 31.
	double at(int image, int element = 0) const { return set.images()[static_cast<std::size_t>(image)]->mem()->element(element); }
	SharedImageSet set;
};

TEST(AssignImageSet, StrategyZeroRunsPoolTasksOnTheCpu)
{
	// A context exists and the GPU is switched on, so the unchanged attempt count below comes from
	// the strategy and not from a missing device.
	glContext();
	GpuSwitch gpu(true);
	ThreeImages ints(PixelInt);
	// The counter is only ever compared with this reading, so attempts made by earlier tests do
	// not matter.
	const auto attempts = gpuAttempts();
	ASSERT_TRUE(assign(ImageSetArray(ints.set), ImageSetArray(ints.set) + 1.0));
	// Element 31 is the last of each image, so a task that stopped early would be noticed.
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(ints.at(i, 31), 10.0 * (i + 1) + 1.0);
	// Pool tasks never offer their tree to the GPU evaluator.
	EXPECT_EQ(gpuAttempts(), attempts);

	// A tree the GPU could take, on images not yet on the GPU: pool tasks as well.
	ThreeImages floats(PixelFloat);
	ASSERT_TRUE(assign(ImageSetArray(floats.set), ImageSetArray(floats.set) * 2.0));
	EXPECT_EQ(gpuAttempts(), attempts);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(floats.at(i), 20.0 * (i + 1));
		// The doubled values are there without a GL copy, which shows that they were computed on
		// the CPU.
		EXPECT_FALSE(floats.set.images()[static_cast<std::size_t>(i)]->hasGl());
	}

	// Strategy 1 runs on the calling thread, GPU first.
	ASSERT_TRUE(assign(ImageSetArray(floats.set), (ImageSetArray(floats.set) + 1.0).withDeviceStrategy(1)));
	// One attempt is made per image, three in all. The values then go from 20, 40, 60 to 21, 41,
	// 61.
	EXPECT_EQ(gpuAttempts(), attempts + 3);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(floats.at(i), 20.0 * (i + 1) + 1.0);
		EXPECT_TRUE(floats.set.images()[static_cast<std::size_t>(i)]->hasGl());
	}
}

TEST(AssignImageSet, UnselectedImagesAreUntouched)
{
	GpuSwitch cpu(false);
	ThreeImages images(PixelUByte);
	images.set.setSelection(Selection({0, 2}));
	// Image 1 is left out of the selection; its version must stay the same as well as its value,
	// since rewriting the old value would also count as a change.
	const auto version = images.set.images()[1]->memVersion();
	ASSERT_TRUE(assign(ImageSetArray(images.set), Scalar<double>(5.0)));
	EXPECT_EQ(images.at(0), 5.0);
	EXPECT_EQ(images.at(1), 20.0);
	EXPECT_EQ(images.at(2), 5.0);
	EXPECT_EQ(images.set.images()[1]->memVersion(), version);

	// A one-image operand set serves every image of the target.
	auto twenty = makeImage(PixelUByte, 4, 4, 2);
	fill(*twenty, [](std::int64_t) { return 20.0; });
	SharedImageSet one(twenty);
	// A default selection lifts the restriction, so the next assignment reaches all three images
	// again.
	images.set.setSelection(Selection());
	ASSERT_TRUE(assign(ImageSetArray(images.set), ImageSetArray(one) + 1.0));
	EXPECT_EQ(images.at(0), 21.0);
	EXPECT_EQ(images.at(2), 21.0);

	// An operand set without the image asked for refuses that image.
	SharedImageSet two;
	// The set shares its images with the target, so for the first two images operand and target
	// are the same.
	two.add(images.set.images()[0]);
	two.add(images.set.images()[1]);
	Log::CaptureSink log;
	// The third target image has no counterpart in the set. One refused image makes the whole call
	// return false, and that image keeps its 21; what became of the first two is not checked.
	EXPECT_FALSE(assign(ImageSetArray(images.set), ImageSetArray(two) + 1.0));
	EXPECT_EQ(images.at(2), 21.0);
	EXPECT_GE(log.count(Log::Error), 1);
}

// ---- resampling --------------------------------------------------------------------------------

ImageDescriptorWorld grid(int w, int h, int d, double tx = 0.0, PixelType type = PixelFloat, int channels = 1)
{
	// The grid is centred on the world origin and then moved by tx. Voxel 0 of a grid 4 wide has
	// its centre at -1.5 + tx, and voxel 0 of an unmoved grid 8 wide at -3.5, so the first reads
	// index 2 + tx of the second.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = tx;
	return ImageDescriptorWorld(ImageDescriptor(type, w, h, d, channels), m);
}

TEST_P(OnBothPaths, ResamplingReadsTheClampedNearestVoxel)
{
	auto operand = makeImage(PixelFloat, 8, 1, 1);
	// The value is ten times the index, so each expected number names the voxel that was read.
	fill(*operand, [](std::int64_t i) { return 10.0 * static_cast<double>(i); });
	auto target = makeImage(PixelFloat, 4, 1, 1);
	// Result voxel x maps to operand index x + 2 + shift.
	struct Case
	{
		double shift;
		float expected[4];
	};
	const Case cases[] = {
		{-2.0, {0, 10, 20, 30}},   // index = x
		{0.5, {30, 40, 50, 60}},   // 2.5 reads 3
		{-2.5, {0, 10, 20, 30}},   // -0.5 reads 0 (-1 clamped)
		{5.5, {70, 70, 70, 70}},   // beyond the operand: its edge
		{-40.0, {0, 0, 0, 0}},     // far before it
	};
	for (const Case& c : cases)
	{
		// The operand is wrapped without naming a filter, and these expectations hold for reading
		// the nearest voxel.
		const auto node = resample(ConstImageArray(*operand), {grid(8, 1, 1)}, {grid(4, 1, 1, c.shift)});
		ASSERT_TRUE(assign(ImageArray(*target), node)) << c.shift;
		for (int x = 0; x < 4; ++x)
			EXPECT_EQ(elements<float>(*target)[x], c.expected[x]) << "shift " << c.shift << ", voxel " << x;
	}

	// The node reports the result grid with the operand's pixel type and channels.
	const auto node = resample(ConstImageArray(*operand), {grid(8, 1, 1, 0.0, PixelShort, 3)}, {grid(4, 2, 1)});
	EXPECT_EQ(node.imgDesc().dimensions(), Eigen::Vector3i(4, 2, 1));
	EXPECT_EQ(node.imgDesc().pixelType, PixelShort);
	EXPECT_EQ(node.imgDesc().channels, 3);
	EXPECT_EQ(node.deviceStrategy(), 2);
	// Converting the node to read from CPU memory also changes its strategy, from 2 to 0.
	EXPECT_EQ(node.convertToMemImgExpr<float>().deviceStrategy(), 0);
}

// A grid moved by whole voxels along every axis reads without rounding; a shift a hair away
// from whole takes the rounding route. Both must read the same clamped voxels.
TEST_P(OnBothPaths, ResamplingByWholeVoxelsMatchesTheRoundingRoute)
{
	auto operand = makeImage(PixelFloat, 5, 4, 3);
	// The value is the element's index, so a wrong read shows which voxel was taken.
	fill(*operand, [](std::int64_t i) { return static_cast<double>(i); });
	auto whole = makeImage(PixelFloat, 5, 4, 3);
	auto nearly = makeImage(PixelFloat, 5, 4, 3);
	const auto moved = [](const Eigen::Vector3d& t) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topRightCorner<3, 1>() = t;
		return ImageDescriptorWorld(ImageDescriptor(PixelFloat, 5, 4, 3), m);
	};
	const ImageDescriptorWorld at(ImageDescriptor(PixelFloat, 5, 4, 3), Eigen::Matrix4d::Identity());
	// The shifts stay in place, move partly out of the operand, and pass it on every axis. For the
	// last one each voxel reads (0, 3, 0), which is element 15.
	for (const Eigen::Vector3d& t : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, -1, 1), Eigen::Vector3d(-7, 9, -2)})
	{
		ASSERT_TRUE(assign(ImageArray(*whole), resample(ConstImageArray(*operand), {at}, {moved(t)})));
		// The added 1e-9 is far too small to change which voxel is nearest, but it keeps the shift
		// from being whole.
		ASSERT_TRUE(assign(ImageArray(*nearly), resample(ConstImageArray(*operand), {at}, {moved(t + Eigen::Vector3d::Constant(1e-9))})));
		for (int z = 0; z < 3; ++z)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 5; ++x)
				{
					const int k = (z * 4 + y) * 5 + x;
					// The expected voxel is computed in integers, apart from any matrix. For the
					// shift (2, -1, 1), voxel (0, 0, 0) reads (2, 0, 1), as y is clamped from -1,
					// and that is element (1 * 4 + 0) * 5 + 2 = 22.
					const int qx = std::clamp(x + int(t.x()), 0, 4), qy = std::clamp(y + int(t.y()), 0, 3), qz = std::clamp(z + int(t.z()), 0, 2);
					const float expected = static_cast<float>((qz * 4 + qy) * 5 + qx);
					EXPECT_EQ(elements<float>(*whole)[k], expected) << t.transpose() << " at " << x << " " << y << " " << z;
					EXPECT_EQ(elements<float>(*nearly)[k], expected) << t.transpose() << " at " << x << " " << y << " " << z;
				}
	}
}

TEST_P(OnBothPaths, ResamplingHonoursTheFilter)
{
	auto operand = makeImage(PixelFloat, 8, 1, 1);
	fill(*operand, [](std::int64_t i) { return 10.0 * static_cast<double>(i); });
	auto target = makeImage(PixelFloat, 4, 1, 1);
	// The filter belongs to the operand's leaf, and resample takes it from there.
	const ConstImageArray linear(*operand, false, Linear);
	// Voxel 0 falls on index 2.5, halfway between 20 and 30, and gives 25; voxel 3 falls on 5.5
	// and gives 55.
	ASSERT_TRUE(assign(ImageArray(*target), resample(linear, {grid(8, 1, 1)}, {grid(4, 1, 1, 0.5)})));
	EXPECT_FLOAT_EQ(elements<float>(*target)[0], 25.0f);
	EXPECT_FLOAT_EQ(elements<float>(*target)[3], 55.0f);
	ASSERT_TRUE(assign(ImageArray(*target), resample(linear, {grid(8, 1, 1)}, {grid(4, 1, 1, 5.5)})));
	EXPECT_FLOAT_EQ(elements<float>(*target)[0], 70.0f);  // beyond the edge: the edge voxel

	// A one-voxel operand reads that voxel everywhere.
	auto single = makeImage(PixelFloat, 1, 1, 1);
	elements<float>(*single)[0] = 4.0f;
	// The target's voxels fall on indices 1.5 to 4.5 of the single voxel's grid, all outside it,
	// and are clamped to index 0.
	ASSERT_TRUE(assign(ImageArray(*target), resample(ConstImageArray(*single), {grid(1, 1, 1)}, {grid(4, 1, 1, 3.0)})));
	for (int x = 0; x < 4; ++x)
		EXPECT_EQ(elements<float>(*target)[x], 4.0f);
}

TEST_P(OnBothPaths, ResamplingRefusesEmptyOperandsAndShortLists)
{
	auto operand = makeImage(PixelFloat, 8, 1, 1);
	auto target = makeImage(PixelFloat, 4, 1, 1);
	fill(*target, [](std::int64_t) { return 3.0; });
	auto empty = std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelFloat, 0, 0, 0)));
	Log::CaptureSink log;
	EXPECT_FALSE(assign(ImageArray(*target), resample(ConstImageArray(*operand), {}, {grid(4, 1, 1)})));
	EXPECT_FALSE(assign(ImageArray(*target), resample(ConstImageArray(*operand), {grid(8, 1, 1)}, {})));
	// The grid matches the image here, so it is the lack of voxels that is refused.
	EXPECT_FALSE(assign(ImageArray(*target), resample(ConstImageArray(*empty), {grid(0, 0, 0)}, {grid(4, 1, 1)})));
	// An operand grid must have the size of its image, 8 and not 9, and in the next line a result
	// grid that of the target, 4 and not 5.
	EXPECT_FALSE(assign(ImageArray(*target), resample(ConstImageArray(*operand), {grid(9, 1, 1)}, {grid(4, 1, 1)})));
	EXPECT_FALSE(assign(ImageArray(*target), resample(ConstImageArray(*operand), {grid(8, 1, 1)}, {grid(5, 1, 1)})));
	EXPECT_EQ(log.count(Log::Error), 5);
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "Image math: resampling has 0 operand grids for 1 result grids"));
	EXPECT_TRUE(log.contains(Log::Error, kCategory, "Image math: the image to resample is empty or has no memory"));
	EXPECT_EQ(elements<float>(*target)[0], 3.0f);
	// The version is still the one left by the fill, so none of the five calls marked the target
	// as changed.
	EXPECT_EQ(target->memVersion(), 1u);
}

// ---- sums --------------------------------------------------------------------------------------

TEST_P(OnBothPaths, SumsPerChannel)
{
	auto ones = makeImage(PixelFloat, 10, 10, 10);
	fill(*ones, [](std::int64_t) { return 1.0; });
	EXPECT_EQ(sum(ConstImageArray(*ones)).eval(), Eigen::VectorXd::Constant(1, 1000.0));

	auto rgba = makeImage(PixelUByte, 3, 2, 2, 4);
	// Channel c holds c + 1 in each of the 3 * 2 * 2 = 12 voxels, which gives 12, 24, 36 and 48.
	fill(*rgba, [](std::int64_t i) { return static_cast<double>(i % 4 + 1); });
	EXPECT_EQ(sum(ConstImageArray(*rgba)).eval(), Eigen::Vector4d(12, 24, 36, 48));

	auto zeros = makeImage(PixelShort, 3, 3, 3);
	// The coordinates get a constant 1 as fourth channel, so the single weight channel is spread
	// over four to match.
	const auto weighted = sum(combineChannels(makeCoordinates(*zeros, WorldCoordinates), 1.0) * ConstImageArray(*zeros).streamChannels(4));
	EXPECT_EQ(weighted.eval(), Eigen::Vector4d::Zero());

	// Voxel index width * height is voxel (0, 0, 1): the pixel z coordinates of a 3x2x2 grid sum to 6.
	auto grid3 = makeImage(PixelFloat, 3, 2, 2);
	fill(*grid3, [](std::int64_t) { return 1.0; });
	const auto pixels = sum(makeCoordinates(*grid3, PixelCoordinates) * ConstImageArray(*grid3).streamChannels(3)).eval();
	// The x coordinates add up to (0 + 1 + 2) * 4 = 12; y is 1 in six of the twelve voxels, and so
	// is z.
	EXPECT_EQ(pixels, Eigen::Vector3d(12.0, 6.0, 6.0));

	auto none = std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(ImageDescriptor(PixelFloat, 2, 2, 0, 3)));
	// An image without voxels has a valid sum, one zero per channel; a sum that cannot run returns
	// a vector of size 0 instead.
	EXPECT_EQ(sum(ConstImageArray(*none)).eval(), Eigen::Vector3d::Zero());
}

// Equal sums to the bit, NaN where the other has NaN.
::testing::AssertionResult sameSums(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected)
{
	// Compared first, because the loop below indexes both vectors by the size of one.
	if (actual.size() != expected.size())
		return ::testing::AssertionFailure() << actual.size() << " sums, expected " << expected.size();
	// Since -0 and +0 compare equal, the sign bit is checked separately. That applies to NaN sums
	// as well.
	for (Eigen::Index c = 0; c < actual.size(); ++c)
		if (!(actual[c] == expected[c] || (std::isnan(actual[c]) && std::isnan(expected[c]))) ||
			std::signbit(actual[c]) != std::signbit(expected[c]))
			return ::testing::AssertionFailure() << "channel " << c << ": " << actual[c] << ", expected " << expected[c];
	return ::testing::AssertionSuccess();
}

// The CPU sums of a tree over float leaves.
template <class Tree>
Eigen::VectorXd floatSums(const Tree& tree)
{
	// Named first because the wrapper's type is derived from the converted tree.
	const auto typed = tree.template convertToMemImgExpr<float>();
	return internal::ReductionWrapperTpl<ImgOps::add, std::remove_cv_t<decltype(typed)>>(typed).evalImplTypedImage(nullptr);
}

// The CPU sums of a tree over float leaves, which read the tree along rows, against the same
// tree read voxel by voxel and summed in voxel order (what one thread adds).
template <class Tree>
::testing::AssertionResult rowSumsEqualVoxelSums(const Tree& tree)
{
	// The reference converts the same tree in the same way, so the two sums can differ only in how
	// the tree is read and added up.
	const auto typed = tree.template convertToMemImgExpr<float>();
	const ImageDescriptor d = typed.imgDesc();
	Eigen::VectorXd expected = Eigen::VectorXd::Zero(d.channels);
	// Counts voxels with x running fastest. It has to advance together with x, y and z, since each
	// Voxel carries the element index and the position and the leaves may use either.
	std::int64_t u = 0;
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x, ++u)
				for (int c = 0; c < d.channels; ++c)
					expected[c] += typed.template value<false>(internal::Voxel{u * d.channels + c, x, y, z, c});
	return sameSums(floatSums(tree), expected);
}

// Sums read each row once for what y and z decide and step along it: the same numbers as the
// tree gives voxel by voxel, for every kind of coordinates, projected coordinates, channel views
// of a several-channel image, values mapped by shift and scale, a tree wider than four channels,
// and a constant of -0 (which 0 times x plus the constant would turn into +0).
TEST(Sums, AlongRowsEqualTheTreeVoxelByVoxel)
{
	// Several threads would add partial sums in another order and round differently, which
	// equality to the bit does not forgive. The old count is restored at the end, and with only
	// EXPECT in between no failed check returns before that.
	const int threads = omp_get_max_threads();
	omp_set_num_threads(1);
	auto image = makeImage(PixelFloat, 7, 5, 3);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// The rotation about a slanted axis makes each world coordinate change along a row, so no axis
	// is constant by chance.
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 2.0, 0.5).normalized()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.1, -20.3, 5.7);
	image->setMatrixToWorld(pose);
	image->setSpacing(Eigen::Vector3d(0.7, 1.3, 2.1), true);
	// Most of these values have no exact binary form, so a different order of additions tends to
	// show in the last bits.
	fill(*image, [](std::int64_t i) { return 0.1 + 0.37 * static_cast<double>(i % 11); });
	auto scaled = makeImage(PixelFloat, 7, 5, 3, 3);
	// With a shift and a scale other than 0 and 1, reading the stored numbers instead of the
	// mapped ones would change the sums.
	scaled->mem()->setShiftAndScale(0.3, 1.7);
	fill(*scaled, [](std::int64_t i) { return 1.0 + 0.13 * static_cast<double>(i % 17); });
	scaled->setMatrixToWorld(pose);

	const ConstImageArray weights(*image);
	for (CoordinateType kind : {WorldCoordinates, ImageCoordinates, TextureCoordinates, PixelCoordinates})
	{
		EXPECT_TRUE(rowSumsEqualVoxelSums(combineChannels(makeCoordinates(*image, kind), 1.0) * weights.streamChannels(4))) << kind;
		EXPECT_TRUE(rowSumsEqualVoxelSums(makeCoordinates(*image, kind) * weights.streamChannels(3))) << kind;
	}
	const auto world = makeCoordinates(*image, WorldCoordinates);
	// Takes over the descriptors and matrices of the world coordinates and adds a projection
	// vector, whose last three entries and first are all nonzero so that each one counts.
	const Coordinates<const SharedImage> projected(internal::CoordinatesImpl(world.descriptors(), world.matrices(), world.secondMatrices(),
																			 Eigen::Vector4d(0.3, -1.1, 2.7, 0.9), true, WorldCoordinates));
	EXPECT_TRUE(rowSumsEqualVoxelSums(projected * weights.streamChannels(3)));
	EXPECT_TRUE(rowSumsEqualVoxelSums(combineChannels(projected, 1.0) * weights.streamChannels(4)));
	// The reordered view shows whether stepping along a row respects the channel map rather than
	// reading channels in storage order.
	EXPECT_TRUE(rowSumsEqualVoxelSums(world * ConstImageArray(*scaled).channels({2, 0, 1})));
	const auto homogeneous = combineChannels(world, 1.0);
	// With the homogeneous coordinates (x, y, z, 1), the ten products are x, y, z, 1, then xx, yy,
	// zz, then xy, yz, zx, each weighted by the image's only channel.
	EXPECT_TRUE(rowSumsEqualVoxelSums((homogeneous.channels({0, 1, 2, 3, 0, 1, 2, 0, 1, 2}) * homogeneous.channels({3, 3, 3, 3, 0, 1, 2, 1, 2, 0})) *
									  weights.channels({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));

	const auto reciprocal = (1.0 / combineChannels(world, -0.0)) * weights.streamChannels(4);
	EXPECT_TRUE(rowSumsEqualVoxelSums(reciprocal));
	// Dividing 1 by -0 gives minus infinity, and the weights are all positive, the smallest being
	// 0.1, so the sum stays there. Had the constant turned into +0, the sum would be plus
	// infinity.
	EXPECT_EQ(floatSums(reciprocal)[3], -std::numeric_limits<double>::infinity());
	omp_set_num_threads(threads);
}

// Threads split rows: each part of a row steps from its own first voxel. Pixel coordinates
// times small whole numbers sum exactly in any order.
TEST(Sums, RowsSplitBetweenThreadsStepFromTheirFirstVoxel)
{
	const int threads = omp_get_max_threads();
	auto image = makeImage(PixelFloat, 7, 5, 3);
	// Whole numbers from 1 to 5 keep each product and partial sum exact in double, so the number
	// of threads cannot change the result by rounding.
	fill(*image, [](std::int64_t i) { return static_cast<double>(i % 5 + 1); });
	Eigen::Vector3d expected = Eigen::Vector3d::Zero();
	std::int64_t u = 0;
	for (int z = 0; z < 3; ++z)
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 7; ++x, ++u)
				expected += Eigen::Vector3d(x, y, z) * static_cast<double>(u % 5 + 1);
	// The image has 7 * 5 * 3 = 105 voxels. An even split between two threads would cut near voxel
	// 52, inside the row that runs from 49 to 55.
	for (int n : {1, 2, 3, 4})
	{
		omp_set_num_threads(n);
		EXPECT_EQ(sum(makeCoordinates(*image, PixelCoordinates) * ConstImageArray(*image).streamChannels(3)).eval(), Eigen::VectorXd(expected))
			<< n << " threads";
	}
	// The thread count is global to the process, so later tests would otherwise run with four.
	omp_set_num_threads(threads);
}

TEST_P(OnBothPaths, SumsThatCannotRunAreEmpty)
{
	Log::CaptureSink log;
	SharedImage unknown(ImageDescriptor(static_cast<PixelType>(5128), 2, 2, 2), false);
	// An empty vector is the sign of failure, since a valid sum has at least one channel.
	EXPECT_EQ(sum(ConstImageArray(unknown)).eval().size(), 0);
	auto a = makeImage(PixelFloat, 2, 2, 2);
	auto b = makeImage(PixelFloat, 2, 2, 3);
	// The operands have 2 and 3 slices, so no common grid exists to sum over.
	EXPECT_EQ(sum(ConstImageArray(*a) * ConstImageArray(*b)).eval().size(), 0);
	// Each of the two sums reports its failure once.
	EXPECT_EQ(log.count(Log::Error), 2);
}

// Each TEST_P above runs twice, with false for the CPU and true for the GPU.
INSTANTIATE_TEST_SUITE_P(CpuAndGpu, OnBothPaths, ::testing::Values(false, true), pathName);

}
}
