/*
 * Stamps two boolean attributes on the moving structures and reads them back for other steps. Both
 * rules go through the same lookup by identifier, so they differ in their lists and default. The
 * two readers at the end supply the answer for a structure that was never stamped.
 */
#include "registration/ModifyBehavior.h"

#include "collections/AnatomicalStructureCollection.h"
#include "model/AnatomicalStructure.h"

#include <algorithm>

namespace Talvenor {

namespace ASCRegistrationMethods {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text)
{
	return std::find(list.begin(), list.end(), text) != list.end();
}

}

ModifyBehavior::PerStructureBoolean::PerStructureBoolean(bool defaultValue)
{
	p_default = defaultValue;
}

bool ModifyBehavior::PerStructureBoolean::decide(const std::string& identifier) const
{
	// The selected list is searched first, so an identifier named in both lists gives true.
	if (contains(p_selected.value(), identifier))
		return true;
	if (contains(p_notSelected.value(), identifier))
		return false;
	return p_default.value();
}

ModifyBehavior::ModifyBehavior()
{
	for (ParameterBase* parameter : {static_cast<ParameterBase*>(&p_contribute), static_cast<ParameterBase*>(&p_frozen)})
	{
		parameter->setAttribute("collapsible", "true");
		parameter->setAttribute("tight", "true");
	}
}

bool ModifyBehavior::computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection& moving)
{
	// Copies, so that a structure's signal handler that edits the lists cannot change the rule
	// halfway through the collection.
	PerStructureBoolean frozenRule = p_frozen.value();
	PerStructureBoolean contributeRule = p_contribute.value();
	for (int i = 0; i < moving.numAnatomicalStructures(); ++i)
	{
		AnatomicalStructure* structure = moving.anatomicalStructure(i);
		// An empty slot in the collection is passed over and does not fail the step.
		if (!structure)
			continue;
		const std::string id = structure->identifier();
		structure->attributes().setParam<bool>("_frozen", frozenRule.decide(id));
		structure->attributes().setParam<bool>("_contributesToRegistration", contributeRule.decide(id));
	}
	return true;
}

}

bool contributesToRegistration(const AnatomicalStructure& structure)
{
	// A failed lookup already decides for true; a stored value counts when the key exists.
	bool value = true;
	return !structure.attributes().param<bool>("_contributesToRegistration", value) || value;
}

bool isFrozen(const AnatomicalStructure& structure)
{
	// Here a failed lookup decides for false, the opposite default of the reader above.
	bool value = false;
	return structure.attributes().param<bool>("_frozen", value) && value;
}

}
