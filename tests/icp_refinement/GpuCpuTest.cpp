// The GPU path and the CPU path agree on every refinement formula, on random images of the
// pixel types the GPU holds, over 9 slices (the CPU kernel's parallel body).
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "tests/image_math/ImageMathTestSupport.h"

#include <Eigen/Geometry>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>

namespace Talvenor::ImageMathTest {
namespace {

using namespace Talvenor::RefinementFormulas;

class RefinementOnGpuAndCpu : public ::testing::TestWithParam<PixelType>
{
protected:
	void SetUp() override { glContext(); }

	// Distances from -2 to 8 in steps the pixel type holds exactly.
	std::shared_ptr<SharedImage> randomImage(std::uint32_t seed, int channels = 1)
	{
		auto image = makeImage(GetParam(), 7, 5, 9, channels);
		std::mt19937 random(seed);
		const bool integral = GetParam() != PixelFloat && GetParam() != PixelHalfFloat;
		const int low = GetParam() == PixelUByte || GetParam() == PixelUShort ? 0 : -2;
		fill(*image, [&](std::int64_t) {
			return integral ? std::uniform_int_distribution<int>(low, 8)(random)
							: std::uniform_int_distribution<int>(-16, 64)(random) / 8.0;
		});
		return image;
	}

	// write on a copy GPU first (which must take it, without marking CPU memory), then on another
	// copy on the CPU; float results within ulps float ulps or the absolute difference, integers
	// identical.
	void compare(const SharedImage& start, const std::function<bool(SharedImage&)>& write, int ulps = 1, double absolute = 0.0)
	{
		std::unique_ptr<SharedImage> onGpu, onCpu;
		writeOnBothPaths(start, write, onGpu, onCpu);
		if (HasFatalFailure())
			return;
		const bool floating = GetParam() == PixelFloat || GetParam() == PixelHalfFloat;
		int mismatches = 0;
		for (std::int64_t i = 0; i < start.descriptor().numberOfElements(); ++i)
		{
			const double g = onGpu->mem()->element(i), c = onCpu->mem()->element(i);
			const double ulp = floating ? std::abs(std::nextafter(static_cast<float>(c), INFINITY) - static_cast<float>(c)) : 0.0;
			if (std::abs(g - c) > std::max(ulps * ulp, absolute) && ++mismatches <= 3)
				ADD_FAILURE() << "element " << i << ": GPU " << g << ", CPU " << c;
		}
	}
};

TEST_P(RefinementOnGpuAndCpu, DistanceChannelAndWeight)
{
	const auto distances = randomImage(1);
	compare(*distances, [](SharedImage& d) { return assignDistanceChannel(d); });
	// The shading language gives exp(x) to within 3 + 2|x| ulps; here |x| stays below 6.
	compare(*distances, [](SharedImage& d) { return assignDistanceWeight(d, 2.0, 2.0); }, 15);
	compare(*distances, [](SharedImage& d) { return assignDistanceWeight(d, 0.5, 1.5); }, 15);
}

TEST_P(RefinementOnGpuAndCpu, ResamplingAtArbitraryPoints)
{
	const auto operand = randomImage(2);
	operand->setSpacing(Eigen::Vector3d(1.0, 1.5, 0.8), true);
	// A rotated, shifted target grid: its voxels fall between the operand's.
	auto target = makeImage(GetParam(), 8, 6, 9);
	Eigen::Affine3d pose = Eigen::Translation3d(0.3, -0.45, 0.2) * Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1.0, 0.4).normalized());
	target->setMatrixToWorld(pose.matrix());
	for (auto filter : {ImageMath::Nearest, ImageMath::Linear})
	{
		SCOPED_TRACE(filter);
		if (filter == ImageMath::Linear && GetParam() != PixelFloat)
			continue;  // integer targets round trilinear values, which the GPU's filter weights may tip
		// The GPU's filter weights are coarser than the CPU's doubles: 1e-6 of the values' range.
		compare(*target, [&](SharedImage& t) { return resampleInto(t, *operand, filter); }, 1, filter == ImageMath::Linear ? 1e-5 : 0.0);
	}
}

std::string typeName(const ::testing::TestParamInfo<PixelType>& info)
{
	return "type" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Images, RefinementOnGpuAndCpu, ::testing::Values(PixelUByte, PixelShort, PixelUShort, PixelFloat), typeName);

// The fit's sums over float images: each of its trees is taken by the GPU, within 1e-6 of the
// CPU's sums; a declined sum leaves no result behind.
TEST(RefinementMomentSums, GpuAgreesWithCpu)
{
	using namespace ImageMath;
	glContext();
	auto field = makeImage(PixelFloat, 7, 5, 9, 3);
	auto weights = makeImage(PixelFloat, 7, 5, 9, 1);
	std::mt19937 random(3);
	fill(*field, [&](std::int64_t) { return std::uniform_int_distribution<int>(-64, 64)(random) / 8.0; });
	fill(*weights, [&](std::int64_t) { return std::uniform_int_distribution<int>(0, 32)(random) / 8.0; });
	Eigen::Affine3d pose = Eigen::Translation3d(1.0, -2.0, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
	field->setMatrixToWorld(pose.matrix());
	weights->setMatrixToWorld(pose.matrix());

	std::optional<WeightedMoments> onCpu;
	{
		GpuSwitch cpu(false);
		onCpu = weightedMoments(*field, *weights);
	}
	ASSERT_TRUE(onCpu);
	GpuSwitch gpu(true);
	const auto coordinates = makeCoordinates(*field, WorldCoordinates);
	const ConstImageArray f(*field), w(*weights);
	const auto expectClose = [](const Eigen::VectorXd& g, const Eigen::VectorXd& c) {
		ASSERT_EQ(g.size(), c.size());
		for (Eigen::Index i = 0; i < c.size(); ++i)
			EXPECT_NEAR(g[i], c[i], 1e-6 * std::abs(c[i]) + 1e-9) << "channel " << i;
	};
	const auto onGpu = [](const auto& tree) {
		Eigen::VectorXd result;
		EXPECT_TRUE(sum(tree).reduceGl(result, nullptr));
		return result;
	};
	expectClose(onGpu(homogeneousSumTree(coordinates, w)), onCpu->homogeneous);
	expectClose(onGpu(squareSumTree(coordinates, w)), onCpu->squares);
	expectClose(onGpu(crossProductSumTree(coordinates, w)), onCpu->crossProducts);
	for (std::uint64_t c = 0; c < 3; ++c)
		expectClose(onGpu(fieldSumTree(coordinates, f, c, w)), onCpu->field[c]);
	{
		GpuSwitch off(false);
		Eigen::VectorXd declined = Eigen::VectorXd::Ones(4);
		EXPECT_FALSE(sum(homogeneousSumTree(coordinates, w)).reduceGl(declined, nullptr));
		EXPECT_EQ(declined.size(), 0);
	}
	// The entry point gives the GPU's sums when it takes them.
	const auto entry = weightedMoments(*field, *weights);
	ASSERT_TRUE(entry);
	expectClose(entry->homogeneous, onCpu->homogeneous);
}

}
}
