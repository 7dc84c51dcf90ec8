// The collection registration steps the plug-in offers, registered into a step factory at
// start-up in their fixed order.
#pragma once

#include "registration_interfaces/ASCRegistrationMethod.h"

namespace Talvenor::AnatomyPlugin {

void registerRegistrationMethods(ASCRegistrationMethod::Factory& factory);

}
