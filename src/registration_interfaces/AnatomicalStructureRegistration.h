// A per-structure registration method: registers one moving structure onto one fixed structure and
// answers with the structure deformation that maps the moving onto the fixed, or with nothing when
// it cannot register the pair. Methods keep no state between calls beyond their parameters.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "model/SimilarityFitting.h"

#include "host/core/Configurable.h"

#include <optional>
#include <string>

namespace Talvenor {

class AnatomicalStructure;

class AnatomicalStructureRegistration : public Configurable
{
public:
	// Bits of the deformation kinds a method produces or a registration keeps.
	enum RegistrationType : int
	{
		None = 0,
		GlobalLinear = 1,
		LocalLinear = 2,
		Deformable = 4,
		Everything = 7
	};

	~AnatomicalStructureRegistration() override = default;

	// rigid asks for a result without scaling as far as the method supports it; initial is a
	// first guess and may be null.
	virtual std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const = 0;
	// Whether computeRegistration has what it needs for this pair; registers nothing.
	virtual bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const = 0;
	virtual RegistrationType registrationType() const = 0;
	// Why canRegister refuses the pair, in the user's words: what the method needs that the two
	// structures do not both hold, and what each of them holds. Last of the virtual operations, so
	// that the others keep their places in the table of virtual functions.
	virtual std::string whyNotRegistrable(const AnatomicalStructure& /*fixed*/, const AnatomicalStructure& /*moving*/) const
	{
		return "the two structures hold nothing the method registers by";
	}
	// What the registration of the pair, which gave `result`, leaves open of the moving
	// structure's own turn, with the axis in the fixed structure's coordinates: a turn that the
	// content it registers by cannot tell (a sphere about its centre, a surface of revolution
	// about its axis, keypoints on one line about it), so that the result's turn there is no
	// measurement. A collection keeps such turns out of the turn its structures share. Nothing is
	// open unless a method says otherwise.
	virtual AnatomyPluginUtils::OpenRotation openTurn(const AnatomicalStructure& /*fixed*/, AnatomicalStructure& /*moving*/, const AnatomicalStructureDeformation& /*result*/) const
	{
		return {};
	}
	// Whether computeRegistration, where it answers a pair that canRegister accepts without a
	// result, names the moving structure and says why at level 3 itself: a per-anatomy step then
	// records the failure at level 2 only, so that the user reads the fact once. Last of the
	// virtual operations, like the two before it.
	virtual bool namesItsFailures(const AnatomicalStructure& /*fixed*/, AnatomicalStructure& /*moving*/) const { return false; }
};

}
