// The kernels of the elementary trees the image-math tests share (ElementaryFamilies.h).
#include "ElementaryFamilies.h"

TALVENOR_IMAGEMATH_TEST_FAMILIES();
