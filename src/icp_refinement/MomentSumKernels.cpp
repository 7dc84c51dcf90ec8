// The CPU kernels of the weighted-moment trees, for the CPU when the GPU declines them, two trees
// per unit so that no unit takes long to compile: the homogeneous and field sums here, the
// squares and cross products in MomentSquareKernels.cpp, and the two wide trees of the CPU's own
// two passes (MomentSums.cpp) in MomentPassKernels.cpp.
#include "icp_refinement/FormulaTrees.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/SharedImage.h"

TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::HomogeneousSums);
TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::FieldSums);
