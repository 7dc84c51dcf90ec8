// The CPU kernels of the squares and cross-product trees of the weighted moments
// (MomentSumKernels.cpp says how the trees are shared out).
#include "icp_refinement/FormulaTrees.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/SharedImage.h"

TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::SquareSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::CrossProductSums);
