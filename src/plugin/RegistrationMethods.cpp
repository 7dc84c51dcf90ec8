#include "plugin/RegistrationMethods.h"

#include "registration/AlignStructuresByTranslation.h"
#include "registration/ModifyBehavior.h"

namespace Talvenor::AnatomyPlugin {

void registerRegistrationMethods(ASCRegistrationMethod::Factory& factory)
{
	factory.registerType<ASCRegistrationMethods::ModifyBehavior>();
	factory.registerType<ASCRegistrationMethods::AlignStructuresByTranslation>();
}

}
