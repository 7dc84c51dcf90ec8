// Trees of one functor over image leaves, which several image-math test units evaluate: their
// kernels are instantiated once, in ElementaryFamilies.cpp.
#pragma once

#include "image_math/Families.h"

namespace Talvenor::ImageMathTest::Families {

using ImageMath::ConstImageArray;
using ImageMath::Scalar;
namespace Ops = ImageMath::ImgOps;

// Both operands are ConstImageArray, so a tree with an ImageArray or a nested operation as operand
// is a different type and is not covered by this family.
template <class Op>
using OfImages = ImageMath::internal::BinaryOpTpl<Op, ConstImageArray, ConstImageArray>;
// The value is held as Scalar<double> and stands on the right; Scalar<float>, or a value on the
// left, gives another type.
template <class Op>
using OfImageAndValue = ImageMath::internal::BinaryOpTpl<Op, ConstImageArray, Scalar<double>>;
template <class Op>
using OfImage = ImageMath::internal::UnaryOpTpl<Op, ConstImageArray>;

}

// Every binary functor over two images and over an image and a value; every unary functor.
#define TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, OP)                                                      \
	TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(EXTERN, ::Talvenor::ImageMathTest::Families::OfImages<::Talvenor::ImageMath::ImgOps::OP>); \
	TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(EXTERN, ::Talvenor::ImageMathTest::Families::OfImageAndValue<::Talvenor::ImageMath::ImgOps::OP>)
// The last line has no semicolon, so the place of use supplies it.
#define TALVENOR_IMAGEMATH_TEST_UNARY_FAMILY(EXTERN, OP) \
	TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(EXTERN, ::Talvenor::ImageMathTest::Families::OfImage<::Talvenor::ImageMath::ImgOps::OP>)
// EXTERN is handed down to each family: the header passes extern, ElementaryFamilies.cpp passes
// nothing. Both expand this one list, so a functor added here is declared and instantiated
// together.
#define TALVENOR_IMAGEMATH_TEST_FAMILIES(EXTERN)               \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, add);       \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, minus);     \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, mult);      \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, divide);    \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, min);       \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, max);       \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, greater);   \
	TALVENOR_IMAGEMATH_TEST_BINARY_FAMILIES(EXTERN, lessEqual); \
	TALVENOR_IMAGEMATH_TEST_UNARY_FAMILY(EXTERN, unaryMinus);   \
	TALVENOR_IMAGEMATH_TEST_UNARY_FAMILY(EXTERN, exp);          \
	TALVENOR_IMAGEMATH_TEST_UNARY_FAMILY(EXTERN, abs);          \
	TALVENOR_IMAGEMATH_TEST_UNARY_FAMILY(EXTERN, sign)

// ElementaryFamilies.cpp also sees these extern lines before its own expansion; C++ allows an
// explicit instantiation to follow its extern declaration.
TALVENOR_IMAGEMATH_TEST_FAMILIES(extern);
