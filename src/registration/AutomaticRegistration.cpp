/*
 * Chooses one candidate method for a pair of structures and forwards the work to it. The
 * constructor fills m_candidates in an order the other methods rely on by position: the identity
 * sits at the front for the case where no kind is allowed, and the failure text names others by
 * index. Registering a pair, asking whether it can be registered and asking what a result leaves
 * open go through selectRegistrationMethod, which decides afresh on each call and keeps nothing.
 * The answers can therefore differ if the structures or the allowed kinds change in between.
 */
#include "registration/AutomaticRegistration.h"

#include "model/AnatomicalStructure.h"
#include "registration/ASCRegistration.h"
#include "registration/DeformableMesh.h"
#include "registration/ImageRegistration.h"
#include "registration/PointsAndPlanes.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Talvenor::AnatomicalStructureRegistrations {

namespace {

// The choice when no deformation kind is allowed: the identity.
class DummyAnatomicalStructureRegistration : public AnatomicalStructureRegistration
{
public:
	std::optional<AnatomicalStructureDeformation> computeRegistration(const AnatomicalStructure&, AnatomicalStructure&, bool, const AnatomicalStructureDeformation*) const override
	{
		return AnatomicalStructureDeformation(ScaledIso3());
	}
	bool canRegister(const AnatomicalStructure&, AnatomicalStructure&, bool, const AnatomicalStructureDeformation*) const override { return true; }
	RegistrationType registrationType() const override { return GlobalLinear; }
};

}

AutomaticRegistration::AutomaticRegistration(const ASCRegistration* owner)
	: m_owner(owner)
{
	// The identity must stay first and the rest in this order: selectRegistrationMethod takes the
	// front for None and starts its search at 1, and whyNotRegistrable names 2, 3 and 4.
	m_candidates.push_back(std::make_unique<DummyAnatomicalStructureRegistration>());
	m_candidates.push_back(std::make_unique<PointsAndPlanes>(PointsAndPlanes::RotationWithoutPlanes));
	m_candidates.push_back(std::make_unique<PointsAndPlanes>(PointsAndPlanes::RotationWithPlanes));
	m_candidates.push_back(std::make_unique<DeformableMesh>());
	m_candidates.push_back(std::make_unique<ImageRegistration>());
}

AutomaticRegistration::~AutomaticRegistration() = default;

AnatomicalStructureRegistration::RegistrationType AutomaticRegistration::registrationType() const
{
	// The owner is not owned here and is read at each call, so it has to stay alive while this
	// object is used, or be replaced with setOwner.
	if (m_owner)
		return m_owner->p_registrationType.value();
	return static_cast<RegistrationType>(m_fallbackType);
}

const AnatomicalStructureRegistration* AutomaticRegistration::selectRegistrationMethod(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation* initial) const
{
	if (registrationType() == None)
		return m_candidates.front().get();
	std::vector<const AnatomicalStructureRegistration*> able;
	for (std::size_t i = 1; i < m_candidates.size(); ++i)
		if (m_candidates[i]->canRegister(fixed, moving, false, initial))
			able.push_back(m_candidates[i].get());
	if (able.empty())
		return nullptr;
	// Ascending and stable: among candidates of equal kind the one added later stays nearer the
	// back, where both picks below begin.
	std::stable_sort(able.begin(), able.end(), [](const auto* a, const auto* b) { return static_cast<int>(a->registrationType()) < static_cast<int>(b->registrationType()); });
	if (registrationType() & Deformable)
		return able.back();
	// Compared for equality, not by bit, so a kind that merely includes Deformable still passes.
	for (auto it = able.rbegin(); it != able.rend(); ++it)
		if ((*it)->registrationType() != Deformable)
			return *it;
	return able.front();
}

std::string AutomaticRegistration::whyNotRegistrable(const AnatomicalStructure& fixed, const AnatomicalStructure& moving) const
{
	// The names of the candidates' own per-anatomy steps. Both Points and Planes candidates need
	// the same keypoints; the one with planes, which is the one chosen, says so.
	const std::pair<std::size_t, const char*> named[] = {{2, "Points and Planes"}, {3, "Deformable Mesh"}, {4, "Rigid Images"}};
	std::string why = "none of the methods it chooses among can register the pair";
	for (const auto& [index, name] : named)
		if (index < m_candidates.size())
			why += std::string(". ") + name + ": " + m_candidates[index]->whyNotRegistrable(fixed, moving);
	return why;
}

AnatomyPluginUtils::OpenRotation AutomaticRegistration::openTurn(const AnatomicalStructure& fixed, AnatomicalStructure& moving, const AnatomicalStructureDeformation& result) const
{
	// No initial deformation is known here, so the choice is made with null; it matches that of
	// computeRegistration as long as the candidates' canRegister does not depend on it.
	const AnatomicalStructureRegistration* chosen = selectRegistrationMethod(fixed, moving, nullptr);
	return chosen ? chosen->openTurn(fixed, moving, result) : AnatomyPluginUtils::OpenRotation{};
}

bool AutomaticRegistration::namesItsFailures(const AnatomicalStructure& fixed, AnatomicalStructure& moving) const
{
	const AnatomicalStructureRegistration* chosen = selectRegistrationMethod(fixed, moving, nullptr);
	return chosen && chosen->namesItsFailures(fixed, moving);
}

bool AutomaticRegistration::canRegister(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool, const AnatomicalStructureDeformation* initial) const
{
	return selectRegistrationMethod(fixed, moving, initial) != nullptr;
}

std::optional<AnatomicalStructureDeformation> AutomaticRegistration::computeRegistration(const AnatomicalStructure& fixed, AnatomicalStructure& moving, bool rigid, const AnatomicalStructureDeformation* initial) const
{
	// Only this one candidate is tried: if it returns nothing, that is the answer and no other
	// steps in.
	const AnatomicalStructureRegistration* chosen = selectRegistrationMethod(fixed, moving, initial);
	if (!chosen)
	{
		Log::info("", "Failed to find suitable registration method for " + fixed.identifier());
		return std::nullopt;
	}
	return chosen->computeRegistration(fixed, moving, rigid, initial);
}

}
