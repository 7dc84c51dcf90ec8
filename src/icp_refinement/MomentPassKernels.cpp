// The CPU kernels of the two wide trees that sum every weighted moment in two passes over the
// voxels (MomentSums.cpp; MomentSumKernels.cpp says how the trees are shared out).
#include "icp_refinement/FormulaTrees.h"

#include "host/image/CoordinatesImpl.h"
#include "host/image/SharedImage.h"

TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::CoordinateMoments);
TALVENOR_IMAGEMATH_SUM_FAMILY(, ::Talvenor::RefinementFormulas::Trees::FieldMoments);
