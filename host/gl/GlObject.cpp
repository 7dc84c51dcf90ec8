/*
 * Holds only the defaulted constructor and destructor of the drawable base.
 */
#include "host/gl/GlObject.h"

namespace Talvenor {

GlObject::GlObject() = default;
GlObject::~GlObject() = default;

}
