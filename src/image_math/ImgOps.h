// The per-voxel functors of image math. Each carries every backend: the CPU operator() on
// doubles (and on floats, for the single-precision evaluation its Single rule allows), the GLSL
// text (evalString) and its result-type rule (resultType). Functors are stateless; nodes hold
// them by value and call operator() inline in the CPU kernels.
#pragma once

#include "host/image/ImageMathCore.h"
#include "host/image/PixelType.h"

#include <cmath>
#include <string>

namespace Talvenor::ImageMath::ImgOps {

// Arithmetic nodes keep the pixel type of their (left) operand in runtime-typed trees and report
// double in typed trees, where the CPU computes in double.
struct ArithmeticRule
{
	static PixelType resultType(PixelType operand, bool typedTree) { return typedTree ? PixelDouble : operand; }
};

// A comparison yields 0 or 1: unsigned 8-bit whatever its operands are.
struct ComparisonRule
{
	static PixelType resultType(PixelType, bool) { return PixelUByte; }
};

// What a functor's result, rounded once to single precision, takes from operands in single
// precision (the CPU kernels compute in single precision where that changes no result):
//   Rounded:  on operands that are single-precision numbers, the single-precision operation
//             gives the double result rounded once (double has more than twice the digits, so
//             its own rounding does no harm for + - * /);
//   Commutes: rounding commutes with the functor (monotone or symmetric), whatever the operands;
//             the result is a single-precision number when the operands are;
//   Exact:    the result is always a single-precision number (0 and 1, or -1, 0 and 1), the
//             same from operands in single precision when they are exact there;
//   Double:   computed in double only.
enum class Single
{
	Rounded,
	Commutes,
	Exact,
	Double
};

namespace detail {

inline std::string wrap2(const char* open, const std::string& a, const char* middle, const std::string& b, const char* close,
						 std::size_t extra = 0)
{
	std::string text;
	text.reserve(a.size() + b.size() + std::char_traits<char>::length(open) + std::char_traits<char>::length(middle) +
				 std::char_traits<char>::length(close) + extra);
	text += open;
	text += a;
	text += middle;
	text += b;
	text += close;
	return text;
}

inline std::string wrap1(const char* open, const std::string& a, const char* close)
{
	std::string text;
	text.reserve(a.size() + std::char_traits<char>::length(open) + std::char_traits<char>::length(close));
	text += open;
	text += a;
	text += close;
	return text;
}

}

#define TALVENOR_BINARY_OP(NAME, RULE, SINGLE, OPEN, MIDDLE, CLOSE, EXTRA, EXPR)                                           \
	class NAME                                                                                                           \
		: public BinaryImgOpGl                                                                                           \
		, public RULE                                                                                                    \
	{                                                                                                                    \
	public:                                                                                                              \
		static constexpr Single kSingle = Single::SINGLE;                                                               \
		double operator()(double a, double b) const { return EXPR; }                                                     \
		float operator()(float a, float b) const { return EXPR; }                                                        \
		std::string evalString(const std::string& a, const std::string& b) const override                               \
		{                                                                                                                \
			return detail::wrap2(OPEN, a, MIDDLE, b, CLOSE, EXTRA);                                                      \
		}                                                                                                                \
	};

#define TALVENOR_UNARY_OP(NAME, SINGLE, OPEN, CLOSE, EXPR)                                                                  \
	class NAME                                                                                                           \
		: public UnaryImgOpGl                                                                                            \
		, public ArithmeticRule                                                                                          \
	{                                                                                                                    \
	public:                                                                                                              \
		static constexpr Single kSingle = Single::SINGLE;                                                               \
		double operator()(double a) const { return EXPR; }                                                               \
		std::string evalString(const std::string& a) const override { return detail::wrap1(OPEN, a, CLOSE); }           \
	};

// The single-precision overload of a unary functor that has one.
#define TALVENOR_SINGLE_UNARY_OP(NAME, SINGLE, OPEN, CLOSE, EXPR)                                                           \
	class NAME                                                                                                           \
		: public UnaryImgOpGl                                                                                            \
		, public ArithmeticRule                                                                                          \
	{                                                                                                                    \
	public:                                                                                                              \
		static constexpr Single kSingle = Single::SINGLE;                                                               \
		double operator()(double a) const { return EXPR; }                                                               \
		float operator()(float a) const { return EXPR; }                                                                 \
		std::string evalString(const std::string& a) const override { return detail::wrap1(OPEN, a, CLOSE); }           \
	};

TALVENOR_BINARY_OP(add, ArithmeticRule, Rounded, "(", ")+(", ")", 0, a + b)
TALVENOR_BINARY_OP(minus, ArithmeticRule, Rounded, "(", ")-(", ")", 0, a - b)
TALVENOR_BINARY_OP(mult, ArithmeticRule, Rounded, "(", ")*(", ")", 0, a* b)
TALVENOR_BINARY_OP(divide, ArithmeticRule, Rounded, "(", ")/(", ")", 0, a / b)
// A NaN on either side gives a, like the ternary the shading language defines min and max by.
TALVENOR_BINARY_OP(min, ArithmeticRule, Commutes, "min((", "), (", "))", 0, b < a ? b : a)
TALVENOR_BINARY_OP(max, ArithmeticRule, Commutes, "max((", "), (", "))", 0, a < b ? b : a)
// Comparisons are false when either side is NaN.
TALVENOR_BINARY_OP(greater, ComparisonRule, Exact, "greaterThan((", "), (", "))", 100, a > b ? 1.0 : 0.0)
TALVENOR_BINARY_OP(lessEqual, ComparisonRule, Exact, "lessThanEqual((", "), (", "))", 100, a <= b ? 1.0 : 0.0)

TALVENOR_UNARY_OP(exp, Double, "exp(", ")", std::exp(a))
TALVENOR_SINGLE_UNARY_OP(unaryMinus, Commutes, "-(", ")", -a)
TALVENOR_SINGLE_UNARY_OP(abs, Commutes, "abs(", ")", a < 0 ? -a : a)
TALVENOR_SINGLE_UNARY_OP(sign, Exact, "sign(", ")", a < 0 ? -1.0 : (a > 0 ? 1.0 : 0.0))

#undef TALVENOR_BINARY_OP
#undef TALVENOR_UNARY_OP
#undef TALVENOR_SINGLE_UNARY_OP

}
