// The engine's own kernel families (Families.h).
#include "image_math/Families.h"

TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::ImageMath::Families::Fill);
TALVENOR_IMAGEMATH_ASSIGNMENT_FAMILY(, ::Talvenor::ImageMath::Families::Copy);
