// Registers a moving structure onto a fixed one through the image sets both hold under the same
// key: per key, the moving images are pre-placed (by the first guess, else by the centres of mass),
// registered affinely by the host, and the registered placement is turned into a similarity; the
// similarities of all keys are averaged into the result's linear part. The moving images are back
// on their placement when the call returns.
//
// A key whose host registration fails, whose placement is a reflection or not finite, or whose
// moving image has a non-finite mass is skipped; no key left gives an empty result. Each fact is
// said once, at level 3, naming the structure: the keys left out, or that none was left (a pair
// without a common key is left to the caller, with whyNotRegistrable). Content that matches
// itself after a turn (and fixes its turn otherwise) keeps the placement turned least of those
// that fit as well, and the run names the structure with that turn and the nearest other.
#pragma once

#include "registration_interfaces/AnatomicalStructureRegistration.h"

namespace Talvenor::AnatomicalStructureRegistrations {

class ImageRegistration : public AnatomicalStructureRegistration
{
public:
	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	// Whether the two structures share an image key (empty sets count).
	bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	std::string whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const override;
	RegistrationType registrationType() const override { return LocalLinear; }
	// It says itself why a pair with a common key found no result.
	bool namesItsFailures(const AnatomicalStructure&, AnatomicalStructure&) const override { return true; }
	// The turns that the content of every registered image key leaves open, in the fixed or the
	// moving image (a label ball: all of it; content alike about an axis: the turn about it).
	AnatomyPluginUtils::OpenRotation openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const override;
};

}
