// The image-math engine: expression trees over images, scalars and coordinates, assigned to
// images (GPU first, else the CPU kernels) or summed per channel.
#pragma once

#include "image_math/Array.h"
#include "image_math/Assign.h"
#include "image_math/Coordinates.h"
#include "image_math/Expr.h"
#include "image_math/Families.h"
#include "image_math/ImgOps.h"
#include "image_math/Reduction.h"
#include "image_math/Rebind.h"
#include "image_math/Resample.h"
