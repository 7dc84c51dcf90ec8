#include "shape_model/CollectionRegistration.h"

#include "registration/ASCRegistration.h"

namespace Talvenor {

CollectionRegistration defaultCollectionRegistration()
{
	return [](const AnatomicalStructureCollection& fixed, const AnatomicalStructureCollection& moving, int registrationType, Progress* progress) -> std::optional<ASCDeformation> {
		// The registration wants mutable collections because other modes move the moving one in
		// place; the default mode works on a copy and leaves both untouched.
		ASCRegistration registration(const_cast<AnatomicalStructureCollection&>(fixed), const_cast<AnatomicalStructureCollection&>(moving));
		registration.setProgress(progress);
		if (registration.p_registrationType.value() != registrationType)
			registration.p_registrationType = static_cast<AnatomicalStructureRegistration::RegistrationType>(registrationType);
		registration.compute();
		return std::move(registration.deformation);
	};
}

}
