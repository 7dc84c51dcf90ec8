// The element rule per pixel type: special values written into every pixel type, and through
// every functor, on the CPU path and the GPU path, against a scalar reference.
//
// The GPU computes in single precision; its reference below does the same. Two things the
// shading language leaves to the renderer are modelled as this renderer (llvmpipe) does them:
// min and max with one NaN operand give the other operand, and a half-float texture holds
// finite floats beyond its range as infinity but stores shader results beyond it as its largest
// value. Everything else must agree exactly, but for exp (a few ulp) and half floats (their own
// precision).
#include "ElementaryFamilies.h"
#include "ImageMathTestSupport.h"

#include "image_math/ElementRule.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace Talvenor::ImageMathTest {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The special values of a pixel type: 0, ±subnormal, epsilon, 1, max, ±inf, NaN, ±2.5, 256, -1.
template <class P>
std::vector<double> specialValues()
{
	const bool single = std::is_same_v<P, float>;
	const double tiny = single ? std::numeric_limits<float>::denorm_min() : std::numeric_limits<double>::denorm_min();
	const double eps = single ? std::numeric_limits<float>::epsilon() : std::numeric_limits<double>::epsilon();
	const double max = static_cast<double>(std::numeric_limits<P>::max());
	return {0.0, tiny, -tiny, eps, 1.0, max, kInf, -kInf, kNaN, 2.5, -2.5, 256.0, -1.0};
}

bool same(double a, double b)
{
	return (std::isnan(a) && std::isnan(b)) || a == b;
}

// What the GPU stores from a float result v into pixel type type.
double gpuStore(PixelType type, float v)
{
	switch (type)
	{
	case PixelByte:
		return internal::Element<signed char>::store(v);
	case PixelUByte:
		return internal::Element<unsigned char>::store(v);
	case PixelShort:
		return internal::Element<short>::store(v);
	case PixelUShort:
		return internal::Element<unsigned short>::store(v);
	default:
		return v;
	}
}

// Expected stored value, and whether value got is close enough to it.
bool matches(PixelType type, double expected, double got, double relative)
{
	if (same(expected, got))
		return true;
	if (std::isnan(expected) || std::isnan(got) || std::isinf(expected) || std::isinf(got))
		return false;
	return std::abs(expected - got) <= relative * std::abs(expected) + (type == PixelHalfFloat ? 1e-6 : 0.0);
}

// A shader result stored into a half-float texture.
double halfRound(double v)
{
	if (std::isnan(v) || std::isinf(v))
		return v;
	if (std::abs(v) > 65504.0)
		return std::copysign(65504.0, v);
	return v;
}

// A float uploaded into a half-float texture.
double halfUpload(double v)
{
	if (std::abs(v) > 65504.0)
		return std::copysign(kInf, v);
	return std::abs(v) < 5.9604644775390625e-08 / 2 ? 0.0 * v : v;
}

template <class P>
struct TypeCase
{
	using Element = P;
	PixelType type;
};

// Runs f(TypeCase<P>) for every pixel type; half float on the float element type.
template <class F>
void forEachPixelType(F f)
{
	f(TypeCase<char>{PixelByte});
	f(TypeCase<unsigned char>{PixelUByte});
	f(TypeCase<short>{PixelShort});
	f(TypeCase<unsigned short>{PixelUShort});
	f(TypeCase<int>{PixelInt});
	f(TypeCase<unsigned int>{PixelUInt});
	f(TypeCase<float>{PixelFloat});
	f(TypeCase<float>{PixelHalfFloat});
	f(TypeCase<double>{PixelDouble});
}

bool onGpu(PixelType type)
{
	return type != PixelInt && type != PixelUInt && type != PixelDouble;
}

class ElementRule : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		if (GetParam())
			glContext();
	}
	bool gpu() const { return GetParam(); }
};

TEST_P(ElementRule, WritesOfSpecialValues)
{
	GpuSwitch gpuSwitch(gpu());
	forEachPixelType([&](auto typeCase) {
		using P = typename decltype(typeCase)::Element;
		const PixelType type = typeCase.type;
		if (gpu() && !onGpu(type))
			return;
		auto image = makeImage(type, 2, 2, 2);
		for (double v : specialValues<P>())
		{
			const auto attempts = gpuAttempts();
			ASSERT_TRUE(assign(ImageArray(*image), Scalar<double>(v)));
			double expected = internal::Element<P>::store(v);
			if (gpu())
			{
				// A double scalar reaches the shader as a float uniform.
				expected = gpuStore(type, static_cast<float>(v));
				if (type == PixelHalfFloat)
					expected = halfRound(expected);
				EXPECT_TRUE(image->glIsCurrent());
			}
			EXPECT_EQ(gpuAttempts() - attempts, 1);
			const double got = image->mem()->element(5);
			EXPECT_TRUE(matches(type, expected, got, type == PixelHalfFloat ? 1e-3 : 0.0))
				<< "pixel type " << type << ": writing " << v << " stored " << got << ", expected " << expected;
		}
	});
	// The cases the rule is known by, on unsigned 8-bit and 16-bit.
	auto bytes = makeImage(PixelUByte, 1, 1, 1);
	auto shorts = makeImage(PixelShort, 1, 1, 1);
	const std::pair<double, double> byteCases[] = {{2.5, 3}, {256, 255}, {-1, 0}, {kNaN, 0}, {2.4999, 2}};
	for (auto [v, stored] : byteCases)
	{
		ASSERT_TRUE(assign(ImageArray(*bytes), Scalar<double>(v)));
		EXPECT_EQ(elements<unsigned char>(*bytes)[0], stored) << v;
	}
	const std::pair<double, double> shortCases[] = {{-2.5, -3}, {2.5, 3}, {-40000, -32768}, {kInf, 32767}};
	for (auto [v, stored] : shortCases)
	{
		ASSERT_TRUE(assign(ImageArray(*shorts), Scalar<double>(v)));
		EXPECT_EQ(elements<short>(*shorts)[0], stored) << v;
	}
}

TEST_P(ElementRule, ShiftAndScale)
{
	GpuSwitch gpuSwitch(gpu());
	auto source = makeImage(PixelUByte, 3, 1, 1);
	auto target = makeImage(PixelUByte, 3, 1, 1);
	for (auto* image : {source.get(), target.get()})
		image->mem()->setShiftAndScale(10.0, 2.0);
	elements<unsigned char>(*source)[0] = 30;
	elements<unsigned char>(*source)[1] = 31;
	elements<unsigned char>(*source)[2] = 20;
	// Stored 30 reads as 5 (and 5 is written as 30); 31 reads as 5.5.
	ASSERT_TRUE(assign(ImageArray(*target), ConstImageArray(*source) * 1.0));
	EXPECT_EQ(elements<unsigned char>(*target)[0], 30);
	EXPECT_EQ(elements<unsigned char>(*target)[1], 31);
	ASSERT_TRUE(assign(ImageArray(*target), ConstImageArray(*source).select(Scalar<double>(5.0), 0.0)));
	EXPECT_EQ(elements<unsigned char>(*target)[0], 30);
	EXPECT_EQ(elements<unsigned char>(*target)[1], 30);
	EXPECT_EQ(elements<unsigned char>(*target)[2], 20);  // stored 20 reads 0, and 0 is stored as 20
	// Raw values ignore shift and scale on both sides.
	ASSERT_TRUE(assign(ImageArray(*target, true), Array<const SharedImage, void, false>(*source, true) - 1.0));
	EXPECT_EQ(elements<unsigned char>(*target)[0], 29);
}

// The scalar reference of every functor.
struct Functor
{
	const char* name;
	double (*cpu)(double, double);
	float (*gpu)(float, float);
};

const Functor kFunctors[] = {
	{"add", [](double a, double b) { return ImgOps::add()(a, b); }, [](float a, float b) { return a + b; }},
	{"minus", [](double a, double b) { return ImgOps::minus()(a, b); }, [](float a, float b) { return a - b; }},
	{"mult", [](double a, double b) { return ImgOps::mult()(a, b); }, [](float a, float b) { return a * b; }},
	{"divide", [](double a, double b) { return ImgOps::divide()(a, b); }, [](float a, float b) { return a / b; }},
	{"min", [](double a, double b) { return ImgOps::min()(a, b); }, [](float a, float b) { return std::fmin(a, b); }},
	{"max", [](double a, double b) { return ImgOps::max()(a, b); }, [](float a, float b) { return std::fmax(a, b); }},
	{"greater", [](double a, double b) { return ImgOps::greater()(a, b); }, [](float a, float b) { return a > b ? 1.0f : 0.0f; }},
	{"lessEqual", [](double a, double b) { return ImgOps::lessEqual()(a, b); }, [](float a, float b) { return a <= b ? 1.0f : 0.0f; }},
	{"exp", [](double a, double) { return ImgOps::exp()(a); }, [](float a, float) { return std::exp(a); }},
	{"unaryMinus", [](double a, double) { return ImgOps::unaryMinus()(a); }, [](float a, float) { return -a; }},
	{"abs", [](double a, double) { return ImgOps::abs()(a); }, [](float a, float) { return a < 0 ? -a : a; }},
	{"sign", [](double a, double) { return ImgOps::sign()(a); }, [](float a, float) { return a < 0 ? -1.0f : (a > 0 ? 1.0f : 0.0f); }},
};

// Assigns functor i of a and b into target.
template <class A, class B>
bool assignFunctor(int i, const SharedImage& aImage, const SharedImage& bImage, SharedImage& target)
{
	const ConstImageArray a(aImage), b(bImage);
	const ImageArray t(target);
	switch (i)
	{
	case 0:
		return assign(t, a + b);
	case 1:
		return assign(t, a - b);
	case 2:
		return assign(t, a * b);
	case 3:
		return assign(t, a / b);
	case 4:
		return assign(t, min(a, b));
	case 5:
		return assign(t, max(a, b));
	case 6:
		return assign(t, a > b);
	case 7:
		return assign(t, a <= b);
	case 8:
		return assign(t, exp(a));
	case 9:
		return assign(t, -a);
	case 10:
		return assign(t, abs(a));
	default:
		return assign(t, sign(a));
	}
}

TEST_P(ElementRule, EveryFunctorOnSpecialValues)
{
	GpuSwitch gpuSwitch(gpu());
	forEachPixelType([&](auto typeCase) {
		using P = typename decltype(typeCase)::Element;
		const PixelType type = typeCase.type;
		if (gpu() && !onGpu(type))
			return;
		const auto values = specialValues<P>();
		const int n = static_cast<int>(values.size());
		// a varies along x, b along y: every pair of stored special values.
		auto a = makeImage(type, n, n, 1);
		auto b = makeImage(type, n, n, 1);
		auto target = makeImage(type, n, n, 1);
		fill(*a, [&](std::int64_t i) { return values[static_cast<std::size_t>(i % n)]; });
		fill(*b, [&](std::int64_t i) { return values[static_cast<std::size_t>(i / n)]; });
		for (int f = 0; f < static_cast<int>(std::size(kFunctors)); ++f)
		{
			ASSERT_TRUE((assignFunctor<P, P>(f, *a, *b, *target)));
			int mismatches = 0;
			for (std::int64_t i = 0; i < n * n; ++i)
			{
				double av = a->mem()->element(i), bv = b->mem()->element(i);
				if (gpu() && type == PixelHalfFloat)
				{
					// The GPU copy of a half-float image is a 16-bit texture.
					av = halfUpload(av);
					bv = halfUpload(bv);
				}
				double expected;
				double relative = 0.0;
				if (gpu())
				{
					const float r = kFunctors[f].gpu(static_cast<float>(av), static_cast<float>(bv));
					expected = gpuStore(type, r);
					if (type == PixelHalfFloat)
					{
						expected = halfRound(expected);
						relative = 1e-3;
					}
					else if (f == 8)
						relative = 1e-6;
				}
				else
					expected = internal::Element<P>::store(kFunctors[f].cpu(av, bv));
				const double got = target->mem()->element(i);
				if (!matches(type, expected, got, relative) && ++mismatches <= 3)
					ADD_FAILURE() << "pixel type " << type << ", " << kFunctors[f].name << "(" << av << ", " << bv << ") stored " << got
								  << ", expected " << expected;
			}
		}
	});
}

// A single-precision target holds the double result rounded once, whatever part of a tree the
// CPU computes in single precision: mixed operand types, nested operations, values whose
// products leave the float range, scalars that are not floats.
TEST(ElementRuleCpu, SinglePrecisionTargetsHoldTheDoubleResultRoundedOnce)
{
	GpuSwitch gpuSwitch(false);
	const float tiny = std::numeric_limits<float>::denorm_min();
	const std::vector<double> values = {0.0, -0.0, 1e-30, -1e-30, tiny, 1.5, 0.1f, -3.75, 16777215.0, 3.0e38, -3.0e38, kInf, kNaN};
	const int n = static_cast<int>(values.size());
	auto a = makeImage(PixelFloat, n, n, 3);
	auto b = makeImage(PixelFloat, n, n, 3);
	auto m = makeImage(PixelUByte, n, n, 3);
	auto target = makeImage(PixelFloat, n, n, 3);
	// a varies along x, b along y, the mask (0, 1, 255) along z.
	const unsigned char masks[] = {0, 1, 255};
	fill(*a, [&](std::int64_t i) { return values[static_cast<std::size_t>(i % n)]; });
	fill(*b, [&](std::int64_t i) { return values[static_cast<std::size_t>(i / n % n)]; });
	fill(*m, [&](std::int64_t i) { return masks[i / (n * n)]; });

	struct Case
	{
		const char* name;
		std::function<bool(const ConstImageArray&, const ConstImageArray&, const ConstMaskArray&, const ImageArray&)> assignment;
		std::function<double(double, double, double)> reference;
	};
	const Case cases[] = {
		{"a * m", [](auto& a, auto&, auto& m, auto& t) { return assign(t, a * m); }, [](double a, double, double m) { return a * m; }},
		{"a / b + a", [](auto& a, auto& b, auto&, auto& t) { return assign(t, a / b + a); }, [](double a, double b, double) { return a / b + a; }},
		{"min(a * b, b)", [](auto& a, auto& b, auto&, auto& t) { return assign(t, min(a * b, b)); },
		 [](double a, double b, double) { return ImgOps::min()(a * b, b); }},
		{"-abs(a - b)", [](auto& a, auto& b, auto&, auto& t) { return assign(t, -abs(a - b)); },
		 [](double a, double b, double) { return -ImgOps::abs()(a - b); }},
		{"(a > b).select(a * b, a + m)", [](auto& a, auto& b, auto& m, auto& t) { return assign(t, (a > b).select(a * b, a + m)); },
		 [](double a, double b, double m) { return a > b ? a * b : a + m; }},
		{"(a * b).cast<float>() * m", [](auto& a, auto& b, auto& m, auto& t) { return assign(t, (a * b).template cast<float>() * m); },
		 [](double a, double b, double m) { return static_cast<double>(static_cast<float>(a * b)) * m; }},
		{"a * b * m", [](auto& a, auto& b, auto& m, auto& t) { return assign(t, a * b * m); },
		 [](double a, double b, double m) { return a * b * m; }},
		{"sign(a * b)", [](auto& a, auto& b, auto&, auto& t) { return assign(t, sign(a * b)); },
		 [](double a, double b, double) { return ImgOps::sign()(a * b); }},
		{"exp(a) * m", [](auto& a, auto&, auto& m, auto& t) { return assign(t, exp(a) * m); },
		 [](double a, double, double m) { return std::exp(a) * m; }},
		{"a + 0.1", [](auto& a, auto&, auto&, auto& t) { return assign(t, a + 0.1); }, [](double a, double, double) { return a + 0.1; }},
		{"max(a, 0.1) <= b", [](auto& a, auto& b, auto&, auto& t) { return assign(t, max(a, 0.1) <= b); },
		 [](double a, double b, double) { return ImgOps::max()(a, 0.1) <= b ? 1.0 : 0.0; }},
	};
	for (const Case& c : cases)
	{
		ASSERT_TRUE(c.assignment(ConstImageArray(*a), ConstImageArray(*b), ConstMaskArray(*m), ImageArray(*target))) << c.name;
		int mismatches = 0;
		for (std::int64_t i = 0; i < target->descriptor().numberOfElements(); ++i)
		{
			const double expected = static_cast<float>(c.reference(a->mem()->element(i), b->mem()->element(i), m->mem()->element(i)));
			const double got = target->mem()->element(i);
			if (!same(expected, got) && ++mismatches <= 3)
				ADD_FAILURE() << c.name << " at a = " << a->mem()->element(i) << ", b = " << b->mem()->element(i)
							  << ", m = " << m->mem()->element(i) << ": stored " << got << ", expected " << expected;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(CpuAndGpu, ElementRule, ::testing::Values(false, true),
						 [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gpu" : "Cpu"; });

}
}
