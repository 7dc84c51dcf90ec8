/*
 * Fills a step factory with the registration steps: three step classes registered as they are, and
 * four per-structure registrations wrapped in the PerAnatomy template, each with two strings
 * passed along.
 */
#include "plugin/RegistrationMethods.h"

#include "icp_refinement/ICP.h"
#include "registration/AlignStructuresByTranslation.h"
#include "registration/AutomaticRegistration.h"
#include "registration/DeformableMesh.h"
#include "registration/ImageRegistration.h"
#include "registration/ModifyBehavior.h"
#include "registration/PerAnatomy.h"
#include "registration/PointsAndPlanes.h"

namespace Talvenor::AnatomyPlugin {

void registerRegistrationMethods(ASCRegistrationMethod::Factory& factory)
{
	factory.registerType<ASCRegistrationMethods::ModifyBehavior>();
	factory.registerType<ASCRegistrationMethods::AlignStructuresByTranslation>();
	factory.registerType<ASCRegistrationMethods::ICP>();
	// ASCRegistration's presets ask their factory for PerAnatomyPointsAndPlanes,
	// PerAnatomyDeformableMesh, PerAnatomyRigidImages and PerAnatomyAutomatic, names that end in
	// the first strings given here, so a change to one must be matched there.
	factory.registerType<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::PointsAndPlanes>>(std::string("PointsAndPlanes"), std::string("Points and Planes"));
	factory.registerType<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::DeformableMesh>>(std::string("DeformableMesh"), std::string("Deformable Mesh"));
	factory.registerType<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::ImageRegistration>>(std::string("RigidImages"), std::string("Rigid Images"));
	factory.registerType<ASCRegistrationMethods::PerAnatomy<AnatomicalStructureRegistrations::AutomaticRegistration>>(std::string("Automatic"), std::string("Automatic"));
}

}
