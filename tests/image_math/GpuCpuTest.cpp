// The GPU path and the CPU path agree on the formulas the toolbox builds, on random images of
// every GPU pixel type and channel count, over 9 slices (the CPU kernel's parallel body).
// Integers agree exactly, floats to 1e-6 relative, sums to 1e-9 relative; half-float images
// hold values a 16-bit float represents, so they agree exactly as well.
#include "ElementaryFamilies.h"
#include "ImageMathTestSupport.h"

#include <Eigen/Geometry>

#include <cmath>
#include <functional>

namespace Talvenor::ImageMathTest {
namespace {

struct ImageCase
{
	PixelType type;
	int channels;
};

std::string caseName(const ::testing::TestParamInfo<ImageCase>& info)
{
	return "type" + std::to_string(info.param.type) + "_channels" + std::to_string(info.param.channels);
}

// Random values that every pixel type of the case holds exactly: integers in the type's range,
// multiples of 1/8 for the float types.
double randomValue(PixelType type, std::mt19937& random)
{
	switch (type)
	{
	case PixelUByte:
		return std::uniform_int_distribution<int>(0, 255)(random);
	case PixelShort:
		return std::uniform_int_distribution<int>(-3000, 3000)(random);
	default:
		return std::uniform_int_distribution<int>(-512, 512)(random) / 8.0;
	}
}

class GpuAgreesWithCpu : public ::testing::TestWithParam<ImageCase>
{
protected:
	void SetUp() override { glContext(); }

	std::shared_ptr<SharedImage> randomImage(std::uint32_t seed, int w = 7, int h = 5, int d = 9, int channels = 0)
	{
		auto image = makeImage(GetParam().type, w, h, d, channels ? channels : GetParam().channels);
		std::mt19937 random(seed);
		fill(*image, [&](std::int64_t) { return randomValue(GetParam().type, random); });
		return image;
	}

	// Runs write(target) on a copy of start with the GPU, then on another copy on the CPU, and
	// compares the two results element by element.
	void compare(const SharedImage& start, const std::function<bool(SharedImage&)>& write, double relative)
	{
		auto onGpu = start.clone();
		auto onCpu = start.clone();
		{
			GpuSwitch gpu(true);
			const auto attempts = gpuAttempts();
			ASSERT_TRUE(write(*onGpu));
			ASSERT_EQ(gpuAttempts(), attempts + 1);
			ASSERT_TRUE(onGpu->glIsCurrent()) << "the GPU declined";
		}
		{
			GpuSwitch cpu(false);
			ASSERT_TRUE(write(*onCpu));
			ASSERT_FALSE(onCpu->hasGl());
		}
		const std::int64_t n = start.descriptor().numberOfElements();
		int mismatches = 0;
		for (std::int64_t i = 0; i < n; ++i)
		{
			const double g = onGpu->mem()->element(i), c = onCpu->mem()->element(i);
			if (std::abs(g - c) > relative * std::abs(c) && ++mismatches <= 3)
				ADD_FAILURE() << "element " << i << ": GPU " << g << ", CPU " << c;
		}
	}
};

TEST_P(GpuAgreesWithCpu, Masking)
{
	auto distances = randomImage(1);
	compare(*distances, [&](SharedImage& target) { return assign(ImageArray(target), (ConstImageArray(*distances) <= 2.0).cast<float>()); },
			1e-6);
}

TEST_P(GpuAgreesWithCpu, MinUnionFillAndCopy)
{
	auto a = randomImage(2);
	auto b = randomImage(3);
	compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), min(ConstImageArray(*a), ConstImageArray(*b))); }, 1e-6);
	compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), Scalar<double>(7.0)); }, 0.0);
	compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), ConstImageArray(*b)); }, 0.0);
	// The union in place: the target is also an operand.
	compare(*a, [&](SharedImage& target) {
		const ImageArray t(target);
		return assign(t, min(t, ConstImageArray(*b)));
	},
			1e-6);
}

// Leaves over one image share their reads on the GPU only where they read the same values: a raw
// read and a mapped read of one image stay apart, and the in-place union reads each of its two
// images twice.
TEST_P(GpuAgreesWithCpu, OneImageReadThroughSeveralLeaves)
{
	auto a = randomImage(8);
	auto b = randomImage(9);
	auto mapped = a->clone();
	mapped->mem()->setShiftAndScale(3.0, 0.25);
	compare(*a, [&](SharedImage& target) {
		return assign(ImageArray(target), ConstImageArray(*mapped, true) - ConstImageArray(*mapped) * 2.0 + ConstImageArray(*mapped, true));
	},
			1e-6);
	compare(*a, [&](SharedImage& target) {
		const ImageArray t(target);
		const ConstImageArray d(*b);
		return assign(t, min(abs(t), abs(d)) * sign(min(t, d)));
	},
			1e-6);
}

// More leaves than the renderer here has image units for beside the target: the pass reads them
// as textures instead, and still runs on the GPU.
template <std::size_t... I>
bool assignSumOfLeaves(SharedImage& target, const std::vector<std::shared_ptr<SharedImage>>& images, std::index_sequence<I...>)
{
	return assign(ImageArray(target), (ConstImageArray(*images[I]) + ...));
}

TEST_P(GpuAgreesWithCpu, ManyLeaves)
{
	// Small integers, so that the sum fits every pixel type exactly.
	std::vector<std::shared_ptr<SharedImage>> images;
	std::mt19937 random(100);
	for (int i = 0; i < 32; ++i)
	{
		images.push_back(randomImage(0));
		fill(*images.back(), [&](std::int64_t) { return std::uniform_int_distribution<int>(0, 7)(random); });
	}
	auto start = randomImage(99);
	compare(*start, [&](SharedImage& target) { return assignSumOfLeaves(target, images, std::make_index_sequence<32>()); }, 1e-6);
}

// The GPU writes a tree with one value, or an image copied unchanged, without a pass over every
// voxel; rounding, clamping and value mappings stay those of the pass.
TEST_P(GpuAgreesWithCpu, OneValueAndPlainCopies)
{
	auto a = randomImage(4);
	auto b = randomImage(5);
	for (double value : {300.5, -2.5, 0.5, 40000.0})
	{
		SCOPED_TRACE(value);
		compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), Scalar<double>(value)); }, 0.0);
	}
	compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), Scalar<double>(1.5) * Scalar<float>(3.0f) - Scalar<double>(0.25)); },
			0.0);

	// Value mappings on either side: the copy is no longer one of stored elements.
	auto mapped = a->clone();
	mapped->mem()->setShiftAndScale(2.0, 0.5);
	auto mappedSource = b->clone();
	mappedSource->mem()->setShiftAndScale(-1.0, 4.0);
	compare(*mapped, [&](SharedImage& target) { return assign(ImageArray(target), ConstImageArray(*b)); }, 1e-6);
	compare(*a, [&](SharedImage& target) { return assign(ImageArray(target), ConstImageArray(*mappedSource)); }, 1e-6);
}

TEST_P(GpuAgreesWithCpu, LabelCompositingWithResampling)
{
	// The mask lives on a grid of half the resolution, shifted by whole voxels: result voxels map
	// to operand positions that are exact in single precision, halves included.
	auto labels = randomImage(4, 8, 6, 9);
	auto mask = randomImage(5, 4, 3, 5);
	fill(*mask, [&, random = std::mt19937(6)](std::int64_t) mutable { return std::uniform_int_distribution<int>(0, 1)(random); });
	ImageDescriptorWorld maskGrid(mask->descriptor(), Eigen::Matrix4d::Identity());
	maskGrid.setSpacing(Eigen::Vector3d(2.0, 2.0, 2.0), true);
	Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
	shifted.topRightCorner<3, 1>() = Eigen::Vector3d(1.0, -2.0, 0.0);
	const ImageDescriptorWorld labelGrid(labels->descriptor(), shifted);
	for (MagFilter filter : {Nearest, Linear})
	{
		SCOPED_TRACE(filter);
		compare(*labels,
				[&](SharedImage& target) {
					const ImageArray t(target);
					const auto node = resample(ConstImageArray(*mask, false, filter), {maskGrid}, {labelGrid});
					return assign(t, (node > 0.5).select(Scalar<float>(3.0f), t));
				},
				1e-6);
		compare(*labels,
				[&](SharedImage& target) {
					return assign(ImageArray(target), resample(ConstImageArray(*mask, false, filter), {maskGrid}, {labelGrid}) * 1.0);
				},
				filter == Linear ? 1e-5 : 1e-6);
	}
}

TEST_P(GpuAgreesWithCpu, CentreOfMassSums)
{
	auto image = randomImage(7);
	auto positive = image->clone();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.5, -3.0, 7.0);
	ASSERT_TRUE(positive->setMatrixToWorld(pose));
	const auto tree = combineChannels(makeCoordinates(*positive, WorldCoordinates), 1.0) * ConstImageArray(*positive).streamChannels(4);
	const auto thresholded = combineChannels(makeCoordinates(*positive, WorldCoordinates), 1.0) *
							 (ConstImageArray(*positive) > 1.0).streamChannels(4);
	for (const auto* reduction : {static_cast<const internal::ReductionWrapperBase*>(new decltype(sum(tree))(sum(tree))),
								  static_cast<const internal::ReductionWrapperBase*>(new decltype(sum(thresholded))(sum(thresholded)))})
	{
		Eigen::VectorXd onGpu;
		ASSERT_TRUE(dynamic_cast<const internal::ReductionWrapperGlBase*>(reduction)->reduceGl(onGpu, nullptr));
		Eigen::VectorXd onCpu;
		{
			GpuSwitch cpu(false);
			onCpu = reduction->eval();
		}
		ASSERT_EQ(onGpu.size(), 4);
		ASSERT_EQ(onCpu.size(), 4);
		for (int c = 0; c < 4; ++c)
			EXPECT_NEAR(onGpu[c], onCpu[c], 1e-9 * std::abs(onCpu[c]) + 1e-9) << "channel " << c;
		delete reduction;
	}
}

INSTANTIATE_TEST_SUITE_P(Images, GpuAgreesWithCpu,
						 ::testing::Values(ImageCase{PixelUByte, 1}, ImageCase{PixelUByte, 3}, ImageCase{PixelShort, 4},
										   ImageCase{PixelShort, 1}, ImageCase{PixelFloat, 1}, ImageCase{PixelFloat, 3},
										   ImageCase{PixelFloat, 4}, ImageCase{PixelHalfFloat, 1}, ImageCase{PixelHalfFloat, 4}),
						 caseName);

// The world centre of a ball (radius 12 voxels) in an image with a rotated, translated,
// anisotropic placement: both paths match a plain loop over the world positions of the voxels.
TEST(CentreOfMass, BallInAPlacedImageOnBothPaths)
{
	glContext();
	auto image = makeImage(PixelFloat, 32, 30, 28);
	ImageDescriptor d = image->descriptor();
	image->setSpacing(Eigen::Vector3d(0.7, 1.3, 2.1), true);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.8, Eigen::Vector3d(-1, 2, 0.5).normalized()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(120.25, -45.5, 310.0);
	ASSERT_TRUE(image->setMatrixToWorld(pose));
	const Eigen::Vector3d centre(15.3, 14.1, 13.7);
	Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
	double mass = 0.0;
	const ImageDescriptorWorld world = image->descriptorWorld();
	for (int z = 0; z < d.slices; ++z)
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const bool inside = (Eigen::Vector3d(x, y, z) - centre).norm() <= 12.0;
				elements<float>(*image)[image->descriptor().index(x, y, z)] = inside ? 1.0f : 0.0f;
				if (inside)
				{
					weighted += world.pixelToWorld(Eigen::Vector3d(x, y, z));
					mass += 1.0;
				}
			}
	const Eigen::Vector3d expected = weighted / mass;
	const auto reduction = sum(combineChannels(makeCoordinates(*image, WorldCoordinates), 1.0) * ConstImageArray(*image).streamChannels(4));
	for (bool gpu : {true, false})
	{
		GpuSwitch path(gpu);
		Eigen::VectorXd sums;
		if (gpu)
			ASSERT_TRUE(reduction.reduceGl(sums, nullptr));
		else
			sums = reduction.eval();
		ASSERT_EQ(sums.size(), 4);
		EXPECT_EQ(sums[3], mass);
		const Eigen::Vector3d found = sums.head<3>() / sums[3];
		for (int a = 0; a < 3; ++a)
			EXPECT_NEAR(found[a], expected[a], 1e-9 * std::abs(expected[a])) << (gpu ? "GPU" : "CPU") << ", axis " << a;
	}
}

}
}
