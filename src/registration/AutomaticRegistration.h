// Hands each structure pair to the candidate method that suits its content and the deformation
// kinds the owning registration allows ("registrationType", read at every choice; without an owner
// only the deformable kind counts). With nothing allowed every pair gets the identity.
#pragma once

#include "registration_interfaces/AnatomicalStructureRegistration.h"

#include "host/core/Utils.h"

#include <memory>
#include <vector>

namespace Talvenor {

class ASCRegistration;

namespace AnatomicalStructureRegistrations {

class AutomaticRegistration : public AnatomicalStructureRegistration, public Utils::NotCopyable
{
public:
	explicit AutomaticRegistration(const ASCRegistration* owner = nullptr);
	~AutomaticRegistration() override;

	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	bool canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const override;
	// The owner's "registrationType", else the deformable kind alone.
	RegistrationType registrationType() const override;
	// Why no candidate can register the pair: what each of them needs that the two structures do
	// not both hold, each named as its per-anatomy step is.
	std::string whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const override;
	// What the candidate chosen for the pair says it left open; nothing without a candidate.
	AnatomyPluginUtils::OpenRotation openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const override;
	// Whether the candidate chosen for the pair names its failures; no without a candidate.
	bool namesItsFailures(const AnatomicalStructure& fixed, AnatomicalStructure& moving) const override;

	// The candidate for this pair, or null. Among those that can register it, sorted stably by
	// their kind: the most deformable when the deformable kind is allowed, else the last that is
	// not purely deformable (the first when all are).
	const AnatomicalStructureRegistration* selectRegistrationMethod(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation* initial) const;

	void setOwner(const ASCRegistration* owner) { m_owner = owner; }
	const ASCRegistration* owner() const { return m_owner; }

	// In order: identity, points and planes without and with planes, deformable mesh, images.
	const std::vector<std::unique_ptr<AnatomicalStructureRegistration>>& candidates() const { return m_candidates; }

private:
	std::vector<std::unique_ptr<AnatomicalStructureRegistration>> m_candidates;
	const ASCRegistration* m_owner = nullptr;
	int m_fallbackType = Deformable;
};

}

}
