// The step that marks the moving collection's structures with the two behaviour attributes read
// by the later steps of a registration:
// - "_contributesToRegistration" (bool): false leaves the structure out of the registration
//   methods (translation alignment, the per-anatomy wrappers, ICP);
// - "_frozen" (bool): true keeps the structure where it is when a step applies its deformation to
//   the collection.
// An absent key counts as contributing and not frozen. Each attribute is decided per structure
// identifier by a PerStructureBoolean: named in "selected" gives true, else named in
// "not_selected" gives false, else "default". Identifiers compare as whole, case-sensitive texts.
#pragma once

#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/Parameter.h"
#include "host/core/SubProperty.h"

#include <string>
#include <vector>

namespace Talvenor {

class AnatomicalStructure;

namespace ASCRegistrationMethods {

class ModifyBehavior : public ASCRegistrationMethod, public SignalReceiver
{
public:
	class PerStructureBoolean : public Configurable
	{
	public:
		explicit PerStructureBoolean(bool defaultValue);

		bool decide(const std::string& identifier) const;

		Parameter<bool> p_default{"default", false, this};
		Parameter<std::vector<std::string>> p_selected{"selected", {}, this};
		Parameter<std::vector<std::string>> p_notSelected{"not_selected", {}, this};
	};

	ModifyBehavior();

	// Writes both attributes on every structure of the moving collection; always true.
	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override;
	std::string identifier() const override { return "ModifyBehavior"; }
	std::string name() const override { return "Modify behavior (per structure)"; }

	SubProperty<PerStructureBoolean> p_contribute{"contribute", PerStructureBoolean(true), this};
	SubProperty<PerStructureBoolean> p_frozen{"frozen", PerStructureBoolean(false), this};
};

}

// The readers' view of the attributes: absent means contributing and not frozen.
bool contributesToRegistration(const AnatomicalStructure& structure);
bool isFrozen(const AnatomicalStructure& structure);

}
