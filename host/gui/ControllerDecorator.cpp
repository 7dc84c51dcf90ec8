#include "host/gui/ControllerDecorator.h"

namespace Talvenor {

ControllerDecorator::~ControllerDecorator() = default;
DefaultControllerDecorator::~DefaultControllerDecorator() = default;

}
