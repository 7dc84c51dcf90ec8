// Union, fill, copy and mask on the CPU path: the element rule (rounding half away from zero,
// saturation, NaN to 0), value mapping and the refusals of operands that do not fit.
#include "FormulasTestSupport.h"

#include <limits>

namespace Talvenor::FormulasTest {
namespace {

// NaN compares unequal even to itself, so a list holding this value cannot be checked with
// EXPECT_EQ; the tests pair it with std::isnan.
const double nan = std::numeric_limits<double>::quiet_NaN();

// A width of 0 means one row as long as the list. With a given size the list is repeated over the
// elements, so {100, 200} on 4 x 3 x 2 alternates through all 24. The list must not be empty,
// because its size is the divisor of the index.
std::shared_ptr<SharedImage> imageOf(PixelType type, const std::vector<double>& values, int w = 0, int h = 1, int d = 1)
{
	auto image = makeImage(type, w ? w : static_cast<int>(values.size()), h, d);
	fill(*image, [&](std::int64_t i) { return values[static_cast<std::size_t>(i) % values.size()]; });
	return image;
}

// Reads what is stored, without undoing shift and scale, so expectations built on it are in stored
// units.
std::vector<double> elementsOf(const SharedImage& image)
{
	std::vector<double> values;
	for (std::int64_t i = 0; i < image.descriptor().numberOfElements(); ++i)
		values.push_back(image.mem()->element(i));
	return values;
}

class AssignmentFormulas : public ::testing::Test
{
protected:
	// Held as a member so that the CPU path stays selected from the fixture's construction to the
	// end of each test body.
	GpuSwitch m_cpu{false};
};

TEST_F(AssignmentFormulas, UnionKeepsTheNearerSurfaceWithTheSignOfTheSmaller)
{
	// Read in pairs with the line below: 2 and -3 give -2, the magnitude from the first and the
	// sign from the second, while -0.5 and 0.25 give -0.25. With NaN the order of operands
	// matters: (1, NaN) keeps 1, but (NaN, 1) stays NaN.
	auto a = imageOf(PixelFloat, {-2, 2, -2, 0, 1, nan, -0.5});
	auto b = imageOf(PixelFloat, {3, -3, -1, 4, nan, 1, 0.25});
	ASSERT_TRUE(uniteSignedDistances(*a, *b));
	const std::vector<double> expected{-2, -2, -1, 0, 1, nan, -0.25};
	const auto found = elementsOf(*a);
	for (std::size_t i = 0; i < expected.size(); ++i)
		EXPECT_TRUE(found[i] == expected[i] || (std::isnan(found[i]) && std::isnan(expected[i]))) << i << ": " << found[i];
}

TEST_F(AssignmentFormulas, UnionInPlaceEqualsOutOfPlaceAndIgnoresOrder)
{
	// The fixed seed makes a failure repeatable. No NaN is drawn, which the order check at the end
	// needs, since a NaN result depends on which operand comes first.
	std::mt19937 random(11);
	std::uniform_real_distribution<float> value(-20.0f, 20.0f);
	std::vector<std::shared_ptr<SharedImage>> volumes;
	for (int i = 0; i < 3; ++i)
	{
		volumes.push_back(makeImage(PixelFloat, 6, 5, 11));
		fill(*volumes.back(), [&](std::int64_t) { return value(random); });
	}
	// Out of place, through the engine directly.
	auto outOfPlace = makeImage(PixelFloat, 6, 5, 11);
	const ConstImageArray a(*volumes[0]), b(*volumes[1]);
	// The formula spelled out: the smaller magnitude times the sign of the smaller value. Volume 0
	// is only read here, and the in-place run below works on a clone so that volume 0 is still
	// unchanged for the last union.
	ASSERT_TRUE(assign(ImageArray(*outOfPlace), min(abs(a), abs(b)) * sign(min(a, b))));
	auto inPlace = volumes[0]->clone();
	ASSERT_TRUE(uniteSignedDistances(*inPlace, *volumes[1]));
	expectSameElements(*inPlace, *outOfPlace);

	// Compares (v0 with v1) with v2 against (v2 with v1) with v0. Exact equality is expected
	// because the result is one of the input magnitudes, negative as soon as one input is,
	// whatever the grouping.
	ASSERT_TRUE(uniteSignedDistances(*inPlace, *volumes[2]));
	auto reversed = volumes[2]->clone();
	ASSERT_TRUE(uniteSignedDistances(*reversed, *volumes[1]));
	ASSERT_TRUE(uniteSignedDistances(*reversed, *volumes[0]));
	expectSameElements(*inPlace, *reversed);
}

TEST_F(AssignmentFormulas, UnionOfTwoDisjointSpheresIsTheirMinimumDistance)
{
	const int n = 24;
	// The centres are sqrt(202.5), about 14.23, apart and the radii add up to 9.5, which leaves a
	// gap of about 4.73. At depth k inside one sphere the other surface is at least k + 4.73 away,
	// so the negative distance also has the smaller magnitude and the union equals the plain
	// minimum. Overlapping spheres would break this: -1 and -3 unite to -1, not -3.
	const Eigen::Vector3d c1(6.0, 7.5, 8.0), c2(16.5, 15.0, 14.0);
	const double r1 = 5.0, r2 = 4.5;
	auto a = makeImage(PixelDouble, n, n, n);
	auto b = makeImage(PixelDouble, n, n, n);
	auto expected = makeImage(PixelDouble, n, n, n);
	const ImageDescriptor& d = a->descriptor();
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d p(x, y, z);
				const double d1 = (p - c1).norm() - r1, d2 = (p - c2).norm() - r2;
				elements<double>(*a)[d.index(x, y, z)] = d1;
				elements<double>(*b)[d.index(x, y, z)] = d2;
				elements<double>(*expected)[d.index(x, y, z)] = std::min(d1, d2);
			}
	ASSERT_TRUE(uniteSignedDistances(*a, *b));
	expectSameElements(*a, *expected);
}

TEST_F(AssignmentFormulas, FillStoresEachValueByTheElementRule)
{
	struct Case
	{
		PixelType type;
		double value;
		double stored;
	};
	// 2.5 to 3 and -2.5 to -3 tell rounding away from zero from rounding to even, which would give
	// 2 and -2. 4294967296 is one above the largest unsigned 32-bit value and must saturate, not
	// wrap to 0. The floating-point rows use values their type holds exactly, so EXPECT_EQ is
	// justified.
	for (const Case& c : std::vector<Case>{{PixelUByte, 300.0, 255.0},
										   {PixelUByte, -1.0, 0.0},
										   {PixelUByte, 2.5, 3.0},
										   {PixelByte, 128.0, 127.0},
										   {PixelByte, -2.5, -3.0},
										   {PixelShort, -40000.0, -32768.0},
										   {PixelUShort, 65535.49, 65535.0},
										   {PixelInt, nan, 0.0},
										   {PixelUInt, 4294967296.0, 4294967295.0},
										   {PixelFloat, 1.25, 1.25},
										   {PixelDouble, 0.1, 0.1},
										   {PixelHalfFloat, -6.5, -6.5}})
	{
		SCOPED_TRACE(typeName(c.type) + " " + std::to_string(c.value));
		auto image = makeImage(c.type, 3, 2, 2);
		ASSERT_TRUE(fillImage(*image, c.value));
		for (double stored : elementsOf(*image))
			EXPECT_EQ(stored, c.stored);
	}
}

TEST_F(AssignmentFormulas, FillAndCopyMapValuesThroughTheTargetsShiftAndScale)
{
	auto target = makeImage(PixelUByte, 4, 3, 2);
	target->mem()->setShiftAndScale(10.0, 2.0);
	// A value v is stored as (v + shift) * scale, so 0 becomes (0 + 10) * 2 = 20 in all 24
	// elements.
	ASSERT_TRUE(fillImage(*target, 0.0));
	EXPECT_EQ(elementsOf(*target), std::vector<double>(24, 20.0));

	// The source's values 100 and 200 are stored as (v + 10) * 2: 220, and 420 saturated.
	auto source = imageOf(PixelUByte, {100, 200}, 4, 3, 2);
	ASSERT_TRUE(copyImage(*target, *source));
	const auto stored = elementsOf(*target);
	// The source alternates its two values, so even elements come from 100 and odd ones from 200.
	for (std::size_t i = 0; i < stored.size(); ++i)
		EXPECT_EQ(stored[i], i % 2 ? 255.0 : 220.0) << i;
}

TEST_F(AssignmentFormulas, CopyIsExactForEveryPixelType)
{
	for (PixelType type : cpuTypes())
	{
		SCOPED_TRACE(typeName(type));
		// Each value fits every type in the list: 127 is the top of signed 8-bit, and -5 is used
		// only where the type is signed. Saturation therefore plays no part and the copy can be
		// compared exactly.
		auto source = imageOf(type, {0, 1, 17, 100, isSigned(type) ? -5.0 : 5.0, 127}, 6, 3, 2);
		auto target = makeImage(type, 6, 3, 2);
		ASSERT_TRUE(copyImage(*target, *source));
		expectSameElements(*target, *source);
	}
}

TEST_F(AssignmentFormulas, MaskMultipliesInValuesAndSaturates)
{
	auto image = imageOf(PixelUByte, {200, 200, 7, 0});
	auto mask = imageOf(PixelUByte, {2, 0, 1, 1});
	// 200 * 2 = 400 saturates to 255, which shows that the mask is a factor and not just an on/off
	// switch.
	ASSERT_TRUE(multiplyByMask(*image, *mask));
	EXPECT_EQ(elementsOf(*image), (std::vector<double>{255, 0, 7, 0}));

	// Any pixel type of image; the mask is read through its own shift and scale.
	auto values = imageOf(PixelFloat, {-1.5, 2.25, 3.0, nan});
	auto halves = imageOf(PixelUByte, {2, 0, 1, 2});
	// A stored mask element reads as stored / scale - shift, so 2, 0, 1, 2 become the factors 1,
	// 0, 0.5, 1. Hence 3.0 turns into 1.5, and the NaN stays NaN because a float target can hold
	// it.
	halves->mem()->setShiftAndScale(0.0, 2.0);
	ASSERT_TRUE(multiplyByMask(*values, *halves));
	const auto found = elementsOf(*values);
	EXPECT_EQ(found[0], -1.5);
	EXPECT_EQ(found[1], 0.0);
	EXPECT_EQ(found[2], 1.5);
	EXPECT_TRUE(std::isnan(found[3]));
}

// At most 8 slices the kernel runs on one thread, above it in parallel: the slices they share
// come out the same.
TEST_F(AssignmentFormulas, EightAndNineSlicesGiveTheSameSlices)
{
	for (PixelType type : {PixelShort, PixelFloat})
	{
		SCOPED_TRACE(typeName(type));
		std::vector<std::shared_ptr<SharedImage>> results;
		for (int slices : {8, 9})
		{
			auto image = makeImage(type, 13, 7, slices);
			// The pattern depends on the element index alone and both images have 91 elements per
			// slice, so the first 8 slices receive the same input whatever the slice count. The
			// periods 37 and 23 do not divide 91, so neighbouring slices differ and a mixed-up
			// slice would show.
			fill(*image, [](std::int64_t i) { return static_cast<double>(i % 37) - 18.0; });
			auto other = image->clone();
			fill(*other, [](std::int64_t i) { return static_cast<double>(i % 23) - 11.0; });
			auto mask = makeImage(PixelUByte, 13, 7, slices);
			fill(*mask, [](std::int64_t i) { return static_cast<double>(i % 3 != 0); });
			ASSERT_TRUE(uniteSignedDistances(*image, *other));
			ASSERT_TRUE(multiplyByMask(*image, *mask));
			results.push_back(std::move(image));
		}
		// The count comes from the 8-slice result, so the ninth slice of the other image is left
		// out of the comparison.
		const std::int64_t n = results[0]->descriptor().numberOfElements();
		for (std::int64_t i = 0; i < n; ++i)
			ASSERT_EQ(results[0]->mem()->element(i), results[1]->mem()->element(i)) << i;
	}
}

TEST_F(AssignmentFormulas, OperandsThatDoNotFitAreRefused)
{
	auto target = imageOf(PixelFloat, {1, 2, 3, 4}, 4, 2, 1);
	// Taken once for all the cases: a refusal that wrote something would fail its own check and
	// those of the cases after it.
	const auto before = elementsOf(*target);
	const auto version = target->memVersion();
	// Some operands have the same 8 elements as the 4 x 2 x 1 target but another shape, such as 2
	// x 4 x 1 and 4 x 1 x 2, so comparing element counts would not be enough to refuse them.
	const std::vector<std::pair<const char*, std::function<bool()>>> refusals{
		{"copy of another size", [&] { return copyImage(*target, *makeImage(PixelFloat, 4, 2, 2)); }},
		{"copy of other channels", [&] { return copyImage(*target, *makeImage(PixelFloat, 4, 2, 1, 2)); }},
		{"copy of another pixel type", [&] { return copyImage(*target, *makeImage(PixelShort, 4, 2, 1)); }},
		{"union with another size", [&] { return uniteSignedDistances(*target, *makeImage(PixelFloat, 2, 4, 1)); }},
		{"union with another pixel type", [&] { return uniteSignedDistances(*target, *makeImage(PixelDouble, 4, 2, 1)); }},
		{"copy of half floats", [&] { return copyImage(*target, *makeImage(PixelHalfFloat, 4, 2, 1)); }},
		{"union with half floats", [&] { return uniteSignedDistances(*target, *makeImage(PixelHalfFloat, 4, 2, 1)); }},
		{"mask not of unsigned 8-bit", [&] { return multiplyByMask(*target, *makeImage(PixelFloat, 4, 2, 1)); }},
		{"mask of signed 8-bit", [&] { return multiplyByMask(*target, *makeImage(PixelByte, 4, 2, 1)); }},
		{"mask on another grid", [&] { return multiplyByMask(*target, *makeImage(PixelUByte, 4, 1, 2)); }},
		{"mask without memory", [&] {
			 SharedImage mask(ImageDescriptor(PixelUByte, 4, 2, 1), false);
			 return multiplyByMask(*target, mask);
		 }},
	};
	for (const auto& [name, run] : refusals)
	{
		SCOPED_TRACE(name);
		// A new sink for each case, so an error logged by an earlier one cannot satisfy the count.
		Log::CaptureSink log;
		EXPECT_FALSE(run());
		EXPECT_GE(log.count(Log::Error), 1);
		EXPECT_EQ(errorCategories(log), std::set<std::string>{""});
		EXPECT_EQ(elementsOf(*target), before);
		// An unchanged version means the target was not marked as written, which equal elements
		// alone would not reveal.
		EXPECT_EQ(target->memVersion(), version);
	}
}

TEST_F(AssignmentFormulas, TargetsThatCannotBeWrittenAreRefusedUnmarked)
{
	SharedImage withoutMemory(ImageDescriptor(PixelFloat, 3, 3, 3), false);
	SharedImage unknownType(ImageDescriptor(static_cast<PixelType>(5128), 3, 3, 3), false);
	for (SharedImage* image : {&withoutMemory, &unknownType})
	{
		Log::CaptureSink log;
		const auto version = image->memVersion();
		EXPECT_FALSE(fillImage(*image, 1.0));
		EXPECT_FALSE(copyImage(*image, *makeImage(PixelFloat, 3, 3, 3)));
		EXPECT_EQ(image->memVersion(), version);
		// One error at least for the fill and one for the copy.
		EXPECT_GE(log.count(Log::Error), 2);
		EXPECT_EQ(errorCategories(log), std::set<std::string>{""});
	}
}

}
}
