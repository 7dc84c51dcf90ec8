#include "host/gl/GlPointBasedAnnotation.h"

namespace Talvenor {

GlPointBasedAnnotation::GlPointBasedAnnotation() = default;
GlPointBasedAnnotation::~GlPointBasedAnnotation() = default;

}
