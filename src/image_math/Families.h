// Kernel families. The CPU kernels of one tree type, for every element type and with and
// without value mappings, come to thousands of functions once each rebound node's interfaces are
// instantiated: seconds of compile time per tree type and translation unit. A tree type that
// several units evaluate is therefore instantiated once. The header that names it declares its
// family with `extern` as the first argument, and one source file instantiates it with an empty
// first argument:
//
//   TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, MaskTree);   // header
//   TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, MaskTree);         // one .cpp
//
// A tree type spelled with commas goes through an alias first. Tree types that no header
// declares are instantiated where they are used, as before.
#pragma once

#include "image_math/Array.h"
#include "image_math/Assign.h"
#include "image_math/Reduction.h"

// Assignment of the tree to one image.
#define TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(EXTERN, TREE)                                                                      \
	EXTERN template bool ::Talvenor::ImageMath::internal::assignImage<TREE>(const ::Talvenor::ImageMath::ImageArray&, const TREE&, \
																			  bool)

// Assignment of the tree to every image of an image set.
#define TALVENOR_IMAGEMATH_IMAGE_SET_FAMILY(EXTERN, TREE) \
	EXTERN template bool ::Talvenor::ImageMath::internal::assignSet<TREE>(const ::Talvenor::ImageMath::ImageSetArray&, const TREE&)

// The sums of the tree over its voxels on the CPU.
#define TALVENOR_IMAGEMATH_SUM_FAMILY(EXTERN, TREE)                                                               \
	EXTERN template ::Eigen::VectorXd Talvenor::ImageMath::internal::sumOnCpu<::Talvenor::ImageMath::ImgOps::add, TREE>( \
		const TREE&, const ::Talvenor::ImageMath::ImgOps::add&)

namespace Talvenor::ImageMath::Families {

// The engine's own families: an image filled with a value, and an image copied.
using Fill = Scalar<double>;
using Copy = ConstImageArray;

}

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::ImageMath::Families::Fill);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(extern, ::Talvenor::ImageMath::Families::Copy);
