// The distance channel and the distance weight: their value tables on both paths, image sets,
// rebinding and refusals.
#include "icp_refinement/FormulaTrees.h"
#include "icp_refinement/RefinementFormulas.h"

#include "host/image/SharedImageSet.h"
#include "tests/image_math/ImageMathTestSupport.h"

#include <omp.h>

#include <cmath>
#include <limits>

namespace Talvenor::ImageMathTest {
namespace {

using namespace Talvenor::RefinementFormulas;

constexpr const char* kImageMathCategory = "";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 1-row image holding values (stored values, after the element rule).
std::shared_ptr<SharedImage> row(PixelType type, const std::vector<double>& values)
{
	auto image = makeImage(type, static_cast<int>(values.size()), 1, 1);
	fill(*image, [&](std::int64_t i) { return values[static_cast<std::size_t>(i)]; });
	return image;
}

void expectRow(const SharedImage& image, const std::vector<double>& expected)
{
	for (std::size_t i = 0; i < expected.size(); ++i)
	{
		const double value = image.mem()->element(static_cast<std::int64_t>(i));
		if (std::isnan(expected[i]))
			EXPECT_TRUE(std::isnan(value)) << "element " << i;
		else
			EXPECT_DOUBLE_EQ(value, expected[i]) << "element " << i;
	}
}

class OnBothPaths : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		if (GetParam())
			glContext();
	}
	GpuSwitch m_switch{GetParam()};
};

std::string pathName(const ::testing::TestParamInfo<bool>& info)
{
	return info.param ? "Gpu" : "Cpu";
}

struct ValueTable
{
	PixelType type;
	std::vector<double> in;
	std::vector<double> out;
};

TEST_P(OnBothPaths, DistanceChannelValues)
{
	const std::vector<ValueTable> tables = {
		{PixelFloat, {-3, 0, 1, 2, 3, 4, 10}, {1, 1, 0.75, 0.5, 0.25, 0, 0}},
		// 0.75 and 0.5 round to 1, 0.25 to 0.
		{PixelUByte, {0, 1, 2, 3, 9}, {1, 1, 1, 0, 0}},
		{PixelShort, {-7, 2, 6}, {1, 1, 0}},
	};
	for (const auto& table : tables)
	{
		auto image = row(table.type, table.in);
		ASSERT_TRUE(assignDistanceChannel(*image)) << table.type;
		expectRow(*image, table.out);
	}
}

TEST(DistanceChannel, NaNStaysLocalAndTheValueMappingApplies)
{
	GpuSwitch cpu(false);
	auto doubles = row(PixelDouble, {1, kNaN, 3});
	ASSERT_TRUE(assignDistanceChannel(*doubles));
	expectRow(*doubles, {0.75, kNaN, 0.25});

	// A stored 2 reads as 2 / 2 - 1 = 0, gives 1 and is stored as (1 + 1) * 2.
	auto mapped = row(PixelFloat, {2});
	ImageDescriptor d = mapped->descriptor();
	d.shift = 1.0;
	d.scale = 2.0;
	auto withMapping = std::make_shared<SharedImage>(d);
	withMapping->mem()->setElement(0, 2.0);
	ASSERT_TRUE(assignDistanceChannel(*withMapping));
	EXPECT_EQ(withMapping->mem()->element(0), 4.0);
}

TEST_P(OnBothPaths, DistanceWeightValues)
{
	// margin 2, decay 2: beyond the margin exp(-d / 2), else 1; NaN fails the comparison.
	auto doubles = row(PixelFloat, {-1, 0, 2, 2.5, 4, kNaN});
	ASSERT_TRUE(assignDistanceWeight(*doubles, 2.0, 2.0));
	const std::vector<double> expected = {1, 1, 1, std::exp(-1.25), std::exp(-2.0), 1};
	for (std::size_t i = 0; i < expected.size(); ++i)
		EXPECT_NEAR(doubles->mem()->element(static_cast<std::int64_t>(i)), expected[i], 1e-7) << i;

	// Integer targets round: exp(-2) is stored as 0, exp(-3/5) = 0.55 as 1.
	auto bytes = row(PixelUByte, {2, 3, 4});
	ASSERT_TRUE(assignDistanceWeight(*bytes, 2.0, 5.0));
	expectRow(*bytes, {1, 1, 0});
}

TEST(DistanceWeight, RefusesParametersWithoutFiniteWeights)
{
	GpuSwitch cpu(false);
	for (const auto& [margin, decay] : std::vector<std::pair<double, double>>{{2, 0}, {2, -1}, {kNaN, 2}, {2, kNaN}, {2, INFINITY}})
	{
		auto image = row(PixelFloat, {5});
		const auto version = image->memVersion();
		Log::CaptureSink log;
		EXPECT_FALSE(assignDistanceWeight(*image, margin, decay));
		EXPECT_EQ(log.count(Log::Error), 1);
		EXPECT_EQ(image->mem()->element(0), 5.0);
		EXPECT_EQ(image->memVersion(), version);
	}
}

TEST(DistanceFormulas, RefuseWhatCannotRun)
{
	GpuSwitch cpu(false);
	// An image without CPU memory, and a pixel type without a CPU element type.
	SharedImage noMemory(ImageDescriptor(PixelFloat, 3, 1, 1), false);
	Log::CaptureSink log;
	EXPECT_FALSE(assignDistanceChannel(noMemory));
	EXPECT_FALSE(assignDistanceWeight(noMemory, 2.0, 2.0));
	EXPECT_EQ(log.count(Log::Error), 2);
	EXPECT_TRUE(log.contains(Log::Error, kImageMathCategory, "Image math: an operand image has no memory of the target's element type"));
	EXPECT_EQ(noMemory.memVersion(), 0u);
}

// What thread evaluated each element: the kernel the formulas run in.
struct ThreadOfElement
{
	template <bool ByPosition>
	double value(const ImageMath::internal::Voxel&) const
	{
		return omp_get_thread_num();
	}
};

TEST(DistanceFormulas, SliceBlocksOfTheKernel)
{
	const int threads = omp_get_max_threads();
	omp_set_num_threads(4);
	struct Case
	{
		int slices;
		std::vector<double> threadOfSlice;
	};
	// 9 slices on 4 threads: 0-2, 3-4, 5-6, 7-8; 8 slices and fewer on one thread.
	for (const Case& c : {Case{9, {0, 0, 0, 1, 1, 2, 2, 3, 3}}, Case{8, std::vector<double>(8, 0.0)}})
	{
		auto image = makeImage(PixelFloat, 2, 1, c.slices);
		const ImageMath::Array<TypedImage<float>, float, false> target(image->mem()->typed<float>(), false);
		ImageMath::internal::runKernel(target, ThreadOfElement{}, image->descriptor());
		for (int z = 0; z < c.slices; ++z)
			for (int x = 0; x < 2; ++x)
				EXPECT_EQ(image->mem()->element(2 * z + x), c.threadOfSlice[static_cast<std::size_t>(z)]) << c.slices << " slices, slice " << z;
	}
	omp_set_num_threads(threads);
}

// ---- image sets --------------------------------------------------------------------------------

struct DistanceSet
{
	explicit DistanceSet(int n)
	{
		for (int i = 0; i < n; ++i)
			set.add(row(PixelFloat, {0, 1, 2, static_cast<double>(i)}));
	}
	double at(int image, int element) const { return set.images()[static_cast<std::size_t>(image)]->mem()->element(element); }
	SharedImageSet set;
};

TEST_P(OnBothPaths, DistanceChannelOverAnImageSet)
{
	DistanceSet distances(3);
	distances.set.setSelection(Selection({0, 2}));
	ASSERT_TRUE(assignDistanceChannel(distances.set));
	for (int i : {0, 2})
	{
		EXPECT_EQ(distances.at(i, 1), 0.75);
		EXPECT_EQ(distances.at(i, 3), 1.0 - i / 4.0);
	}
	// The unselected image keeps its distances.
	EXPECT_EQ(distances.at(1, 1), 1.0);
	EXPECT_EQ(distances.at(1, 3), 1.0);

	// A fresh one-image set (no selection) is written.
	DistanceSet one(1);
	ASSERT_TRUE(assignDistanceChannel(one.set));
	EXPECT_EQ(one.at(0, 2), 0.5);

	// An empty set is valid and does nothing.
	SharedImageSet empty;
	Log::CaptureSink log;
	EXPECT_TRUE(assignDistanceChannel(empty));
	EXPECT_EQ(log.count(Log::Error), 0);
	EXPECT_EQ(ImageMath::ImageSetArray(empty).numImgs(), 0);
}

TEST(DistanceChannelOverSets, LeafSetsServeTargetsOrAreRefused)
{
	GpuSwitch cpu(false);
	using ImageMath::ImageSetArray;
	DistanceSet targets(3);
	// One leaf image feeds every target image.
	DistanceSet one(1);
	ASSERT_TRUE(assign(ImageSetArray(targets.set), distanceChannel(ImageSetArray(one.set))));
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(targets.at(i, 3), 1.0);
	EXPECT_EQ(one.at(0, 3), 0.0);

	// Two leaf images for three targets: refused before anything is written.
	DistanceSet fresh(3), two(2);
	std::vector<std::uint64_t> versions;
	for (const auto& image : fresh.set.images())
		versions.push_back(image->memVersion());
	Log::CaptureSink log;
	EXPECT_FALSE(assign(ImageSetArray(fresh.set), distanceChannel(ImageSetArray(two.set))));
	EXPECT_TRUE(log.contains(Log::Error, kImageMathCategory, "Image math: an operand image set has fewer images than the 3 of the target set"));
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(fresh.at(i, 1), 1.0);
		EXPECT_EQ(fresh.set.images()[static_cast<std::size_t>(i)]->memVersion(), versions[static_cast<std::size_t>(i)]);
	}
	// So is an empty leaf set for a non-empty target.
	SharedImageSet empty;
	EXPECT_FALSE(assign(ImageSetArray(fresh.set), distanceChannel(ImageSetArray(empty))));
	EXPECT_EQ(fresh.at(0, 1), 1.0);
}

TEST(DistanceChannelOverSets, StrategyZeroSendsEverySelectedImageToThePool)
{
	glContext();
	GpuSwitch gpu(true);
	// int images are CPU only: every image is a pool task, never offered to the GPU.
	SharedImageSet ints;
	for (int i = 0; i < 3; ++i)
		ints.add(row(PixelInt, {0, 2, 9}));
	const auto attempts = gpuAttempts();
	ASSERT_TRUE(assignDistanceChannel(ints));
	EXPECT_EQ(gpuAttempts(), attempts);
	for (const auto& image : ints.images())
		expectRow(*image, {1, 1, 0});
}

// ---- trees and rebinding -----------------------------------------------------------------------

TEST(FormulaTrees, ResultTypesAndRebinding)
{
	using namespace ImageMath;
	auto shorts = row(PixelUShort, {1, 2});
	const ConstImageArray leaf(*shorts);
	const auto channel = distanceChannel(leaf);
	const auto weight = distanceWeight(leaf, 2.0, 2.0);
	// The weight's parts: exp(factor * select(difference > threshold, d, 0)).
	const auto parts = [](const auto& tree) {
		const auto& product = dynamic_cast<const internal::BinaryOpBase&>(tree.operand().exprInterface());
		const auto& select = dynamic_cast<const internal::SelectBase&>(product.rhs().exprInterface());
		const auto& comparison = dynamic_cast<const internal::BinaryOpBase&>(select.condition().exprInterface());
		return std::vector<PixelType>{tree.imgDesc().pixelType, product.imgDesc().pixelType, comparison.imgDesc().pixelType,
									  comparison.lhs().exprInterface().imgDesc().pixelType};
	};
	EXPECT_EQ(channel.imgDesc().pixelType, PixelUShort);
	EXPECT_EQ(parts(weight), (std::vector<PixelType>{PixelDouble, PixelDouble, PixelUByte, PixelUShort}));
	EXPECT_EQ(channel.deviceStrategy(), 2);
	EXPECT_EQ(channel.numImgs(), 1);

	// Typed trees report double; the comparison unsigned char.
	const auto typedChannel = channel.convertToMemImgExpr<unsigned short>();
	EXPECT_EQ(typedChannel.imgDesc().pixelType, PixelDouble);
	EXPECT_EQ(parts(weight.convertToMemImgExpr<unsigned short>()), (std::vector<PixelType>{PixelDouble, PixelDouble, PixelUByte, PixelDouble}));
	EXPECT_EQ(typedChannel.deviceStrategy(), 0);
	const ImageDescriptor d = shorts->descriptor();
	const internal::CheckContext context{d, 1, false};
	EXPECT_TRUE(typedChannel.check(context));

	// Another element type than the image's leaves the leaf unbound; the check refuses it.
	const auto unbound = channel.convertToMemImgExpr<float>();
	Log::CaptureSink log;
	EXPECT_FALSE(unbound.check(context));
	EXPECT_GE(log.count(Log::Error), 1);

	// Strategy 0 for CPU-only leaves.
	auto ints = row(PixelInt, {1});
	EXPECT_EQ(distanceChannel(ConstImageArray(*ints)).deviceStrategy(), 0);
	auto fiveChannels = makeImage(PixelFloat, 1, 1, 1, 5);
	EXPECT_EQ(distanceChannel(ConstImageArray(*fiveChannels)).deviceStrategy(), 0);
}

INSTANTIATE_TEST_SUITE_P(CpuAndGpu, OnBothPaths, ::testing::Values(false, true), pathName);

}
}
