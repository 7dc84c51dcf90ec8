// Every formula on random images of each GPU pixel type, once with GPU evaluation and once
// without: assignments agree bit for bit on integer targets and within one float step on float
// targets, sums within 1e-6 relative, thresholded counts exactly.
#include "FormulasTestSupport.h"

#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <limits>

namespace Talvenor::FormulasTest {
namespace {

// Values every pixel type of the case holds exactly (half floats: multiples of 1/8 up to 64).
double randomValue(PixelType type, std::mt19937& random)
{
	switch (type)
	{
	case PixelUByte:
		return std::uniform_int_distribution<int>(0, 255)(random);
	case PixelUShort:
		return std::uniform_int_distribution<int>(0, 65535)(random);
	case PixelByte:
		return std::uniform_int_distribution<int>(-128, 127)(random);
	case PixelShort:
		return std::uniform_int_distribution<int>(-32768, 32767)(random);
	default:
		return std::uniform_int_distribution<int>(-512, 512)(random) / 8.0;
	}
}

bool withinOneStep(double gpu, double cpu, PixelType type)
{
	if (type != PixelFloat && type != PixelHalfFloat)
		return gpu == cpu;
	const float c = static_cast<float>(cpu);
	return gpu == cpu || gpu == std::nextafter(c, std::numeric_limits<float>::infinity()) ||
		   gpu == std::nextafter(c, -std::numeric_limits<float>::infinity());
}

class GpuCpuFormulas : public ::testing::TestWithParam<PixelType>
{
protected:
	void SetUp() override { glContext(); }

	std::shared_ptr<SharedImage> randomImage(std::uint32_t seed, int d = 9)
	{
		auto image = makeImage(GetParam(), 7, 5, d);
		std::mt19937 random(seed);
		fill(*image, [&](std::int64_t) { return randomValue(GetParam(), random); });
		return image;
	}

	// write on a copy of start with the GPU (which must take it and leave the CPU memory
	// unmarked), then on another copy on the CPU.
	void compare(const SharedImage& start, const std::function<bool(SharedImage&)>& write)
	{
		std::unique_ptr<SharedImage> onGpu, onCpu;
		writeOnBothPaths(start, write, onGpu, onCpu);
		if (HasFatalFailure())
			return;
		int mismatches = 0;
		for (std::int64_t i = 0; i < start.descriptor().numberOfElements(); ++i)
		{
			const double g = onGpu->mem()->element(i), c = onCpu->mem()->element(i);
			if (!withinOneStep(g, c, GetParam()) && ++mismatches <= 3)
				ADD_FAILURE() << "element " << i << ": GPU " << g << ", CPU " << c;
		}
	}
};

TEST_P(GpuCpuFormulas, Assignments)
{
	auto a = randomImage(1);
	auto b = randomImage(2);
	auto mask = makeImage(PixelUByte, 7, 5, 9);
	fill(*mask, [random = std::mt19937(3)](std::int64_t) mutable { return std::uniform_int_distribution<int>(0, 1)(random); });
	compare(*a, [&](SharedImage& target) { return uniteSignedDistances(target, *b); });
	compare(*a, [&](SharedImage& target) { return fillImage(target, 3.0); });
	compare(*a, [&](SharedImage& target) { return copyImage(target, *b); });
	compare(*a, [&](SharedImage& target) { return multiplyByMask(target, *mask); });
}

TEST_P(GpuCpuFormulas, CentresOfMass)
{
	auto image = randomImage(4);
	image->setSpacing(Eigen::Vector3d(0.75, 1.5, 2.0), true);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	pose.topRightCorner<3, 1>() = Eigen::Vector3d(10.5, -3.0, 7.0);
	ASSERT_TRUE(image->setMatrixToWorld(pose));
	// Thresholds at a stored value and one float step either side of it, and at a double that no
	// float represents, whose nearest float lies above it.
	const float stored = static_cast<float>(image->mem()->element(17));
	std::vector<double> thresholds{stored, std::nextafter(stored, 1e9f), std::nextafter(stored, -1e9f)};
	if (GetParam() == PixelFloat)
	{
		image->mem()->setElement(3, static_cast<float>(0.1));
		thresholds.push_back(0.1);
	}
	std::vector<std::optional<double>> cases{std::nullopt};
	cases.insert(cases.end(), thresholds.begin(), thresholds.end());
	for (const auto& t : cases)
	{
		SCOPED_TRACE(t ? std::to_string(*t) : "weighted");
		Eigen::Vector4d onGpu, onCpu;
		{
			GpuSwitch gpu(true);
			auto copy = image->clone();
			onGpu = centerOfMass(*copy, t);
			ASSERT_TRUE(copy->hasGl()) << "the GPU declined";
		}
		{
			GpuSwitch cpu(false);
			onCpu = centerOfMass(*image, t);
		}
		if (t)
			EXPECT_EQ(onGpu[3], onCpu[3]);
		else
			EXPECT_NEAR(onGpu[3], onCpu[3], 1e-6 * std::abs(onCpu[3]));
		for (int a = 0; a < 3; ++a)
			EXPECT_NEAR(onGpu[a], onCpu[a], 1e-6 * std::abs(onCpu[a]) + 1e-9) << "axis " << a;
	}
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, GpuCpuFormulas, ::testing::ValuesIn(gpuTypes()),
						 [](const ::testing::TestParamInfo<PixelType>& info) { return typeName(info.param); });

}
}
