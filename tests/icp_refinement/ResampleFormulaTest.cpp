// Field resampling: the nearest voxel with indices clamped at both ends, trilinear reads, the
// affine fit's weight grid and refusals.
#include "icp_refinement/RefinementFormulas.h"

#include "tests/image_math/ImageMathTestSupport.h"

namespace Talvenor::ImageMathTest {
namespace {

using namespace Talvenor::RefinementFormulas;

// A row of values along x, its voxel centres at world x = i - n/2 + 0.5 + shift.
std::shared_ptr<SharedImage> placedRow(PixelType type, const std::vector<double>& values, double shift = 0.0, int channels = 1)
{
	auto image = makeImage(type, static_cast<int>(values.size()), 1, 1, channels);
	fill(*image, [&](std::int64_t i) { return values[static_cast<std::size_t>(i / channels)]; });
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = shift;
	image->setMatrixToWorld(m);
	return image;
}

std::vector<double> values(const SharedImage& image)
{
	std::vector<double> out;
	for (std::int64_t i = 0; i < image.descriptor().numberOfElements(); ++i)
		out.push_back(image.mem()->element(i));
	return out;
}

TEST(ResampleInto, NearestVoxelClampedAtBothEnds)
{
	GpuSwitch cpu(false);
	const auto operand = placedRow(PixelFloat, {10, 20, 30, 40, 50});
	struct Case
	{
		double shift;
		std::vector<double> expected;
	};
	// Target voxel p reads operand index p + shift: 2.5 reads voxel 3 (halves away from zero),
	// -0.5 reads voxel 0, and beyond either end the last voxel there.
	const std::vector<Case> cases = {
		{0.0, {10, 20, 30, 40, 50}},
		{0.5, {20, 30, 40, 50, 50}},
		{-0.5, {10, 20, 30, 40, 50}},
		{-1.0, {10, 10, 20, 30, 40}},
		{25.0, {50, 50, 50, 50, 50}},
		{-1e12, {10, 10, 10, 10, 10}},
	};
	for (const auto& c : cases)
	{
		auto target = placedRow(PixelFloat, {0, 0, 0, 0, 0}, c.shift);
		ASSERT_TRUE(resampleInto(*target, *operand, ImageMath::Nearest)) << c.shift;
		EXPECT_EQ(values(*target), c.expected) << c.shift;
	}
}

TEST(ResampleInto, TrilinearOneVoxelAndSaturation)
{
	GpuSwitch cpu(false);
	const auto operand = placedRow(PixelFloat, {10, 20, 30, 40, 50});
	auto target = placedRow(PixelFloat, {0, 0, 0, 0, 0}, 0.5);
	ASSERT_TRUE(resampleInto(*target, *operand, ImageMath::Linear));
	EXPECT_EQ(values(*target), (std::vector<double>{15, 25, 35, 45, 50}));

	// A one-voxel operand is read everywhere, at any position.
	const auto single = placedRow(PixelFloat, {7}, 3.0);
	auto volume = makeImage(PixelFloat, 4, 3, 2);
	for (auto filter : {ImageMath::Nearest, ImageMath::Linear})
	{
		ASSERT_TRUE(resampleInto(*volume, *single, filter));
		for (double v : values(*volume))
			EXPECT_EQ(v, 7.0);
	}

	// Integer targets saturate: stored 150 and 2 at value scale 1/2 read as 300 and 4, then
	// 300 is stored as 255 in a byte image without value mapping.
	ImageDescriptor scaled(PixelUByte, 2, 1, 1);
	scaled.scale = 0.5;
	SharedImage large(scaled);
	large.mem()->setElement(0, 150.0);
	large.mem()->setElement(1, 2.0);
	auto bytes = placedRow(PixelUByte, {0, 0});
	ASSERT_TRUE(resampleInto(*bytes, large, ImageMath::Nearest));
	EXPECT_EQ(values(*bytes), (std::vector<double>{255, 4}));
}

TEST(ResampleInto, RefusesImpossibleShapes)
{
	GpuSwitch cpu(false);
	const auto operand = placedRow(PixelFloat, {1, 2, 3});
	auto twoChannels = placedRow(PixelFloat, {9, 9, 9}, 0.0, 2);
	const SharedImage noMemory(ImageDescriptor(PixelFloat, 3, 1, 1), false);
	auto target = placedRow(PixelFloat, {9, 9, 9});
	Log::CaptureSink log;
	// More target channels than the operand has, and an operand without elements.
	EXPECT_FALSE(resampleInto(*twoChannels, *operand, ImageMath::Nearest));
	EXPECT_FALSE(resampleInto(*target, noMemory, ImageMath::Nearest));
	EXPECT_EQ(log.count(Log::Error), 2);
	EXPECT_EQ(values(*twoChannels), std::vector<double>(6, 9.0));
	EXPECT_EQ(values(*target), std::vector<double>(3, 9.0));
	EXPECT_EQ(twoChannels->memVersion(), target->memVersion());
}

TEST(ResampleWeightsOntoField, FloatGridOfTheField)
{
	GpuSwitch cpu(false);
	auto field = makeImage(PixelDouble, 6, 5, 4, 3);
	field->setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 3);
	field->setMatrixToWorld(pose);
	// Weights on the same grid come through unchanged, as float.
	auto weights = makeImage(PixelFloat, 6, 5, 4, 1);
	weights->setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	weights->setMatrixToWorld(pose);
	fill(*weights, [](std::int64_t i) { return 0.25 * static_cast<double>(i); });

	const auto grid = resampleWeightsOntoField(*weights, *field);
	ASSERT_TRUE(grid);
	const ImageDescriptor& d = grid->descriptor();
	EXPECT_EQ(d.pixelType, PixelFloat);
	EXPECT_EQ(d.channels, 1);
	EXPECT_EQ(d.dimensions(), field->descriptor().dimensions());
	EXPECT_EQ(d.spacing, field->descriptor().spacing);
	EXPECT_EQ(grid->matrixToWorld(), pose);
	EXPECT_EQ(values(*grid), values(*weights));

	const SharedImage noMemory(ImageDescriptor(PixelFloat, 3, 1, 1), false);
	Log::CaptureSink log;
	EXPECT_FALSE(resampleWeightsOntoField(noMemory, *field));
}

}
}
