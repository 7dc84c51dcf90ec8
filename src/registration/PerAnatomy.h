// The collection step that runs a per-structure method T on every uniquely corresponding pair of
// structures (paired by identifier), gathers the results in one collection deformation, moves the
// shared linear part into it and deforms the moving collection in place: registered structures by
// their own result, every other one by the shared part, frozen ones not at all. Its persisted
// parameters are exactly T's, written flat.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "registration_interfaces/ASCRegistrationMethod.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Talvenor {

class AnatomicalStructure;

namespace ASCRegistrationMethods {

namespace PerAnatomyDetail {

using Compute = std::function<std::optional<AnatomicalStructureDeformation>(const AnatomicalStructure&, AnatomicalStructure&, const AnatomicalStructureDeformation&)>;
using CanRegister = std::function<bool(const AnatomicalStructure&, AnatomicalStructure&, const AnatomicalStructureDeformation&)>;
using WhyNot = std::function<std::string(const AnatomicalStructure&, const AnatomicalStructure&)>;
using OpenTurn = std::function<AnatomyPluginUtils::OpenRotation(const AnatomicalStructure&, AnatomicalStructure&, const AnatomicalStructureDeformation&)>;
using NamesItsFailures = std::function<bool(const AnatomicalStructure&, AnatomicalStructure&)>;
using Registered = std::map<std::string, AnatomyPluginUtils::OpenRotation>;

// Names, at level 3, a structure that the method with the display name could not register, and
// why; the cause of an unusable result when `result` is given and not usable, else `noResult`.
void logUnregistered(const std::string& identifier, const std::string& displayName, const std::optional<AnatomicalStructureDeformation>& result, const std::string& noResult);

// The shared loop of every instance: false, the moving collection unchanged, when cancelled or
// when no pair was registered. A pair the method answers without a result, or with one that
// cannot be applied (not finite, or without inverse), stays unregistered and is named at level 3
// with the display name and the cause; canRegister tells the causes apart, and whyNot says what a
// pair it refuses lacks; where the method has named the structure and the cause of a missing
// result itself (namesItsFailures), the step records the failure at level 2 only. False too when
// the results cannot be applied to the moving collection (the application says why). Every
// registered structure is listed in `registered` with what openTurn says its registration left
// open of its turn; those turns take no part in the common linear part that moves the other
// structures.
bool registerPairs(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving, bool rigid, Progress* progress, const std::string& displayName,
	const Compute& compute, const CanRegister& canRegister, const WhyNot& whyNot, const OpenTurn& openTurn, const NamesItsFailures& namesItsFailures,
	Registered& registered);

}

template <class T>
class PerAnatomy : public ASCRegistrationMethod
{
public:
	template <class... Args>
	PerAnatomy(const std::string& identifierSuffix, const std::string& displaySuffix, Args&&... args)
		: m_identifier("PerAnatomy" + identifierSuffix)
		, m_name("Per-Anatomy " + displaySuffix)
		, method(std::forward<Args>(args)...)
	{
	}

	void configure(const Properties* properties) override { method.configure(properties); }
	void configuration(Properties* properties) const override { method.configuration(properties); }

	bool computeRegistration(AnatomicalStructureCollection& fixed, AnatomicalStructureCollection& moving) override
	{
		return PerAnatomyDetail::registerPairs(
			fixed, moving, rigid, progress, m_name,
			[this](const AnatomicalStructure& f, AnatomicalStructure& m, const AnatomicalStructureDeformation& initial) {
				return method.T::computeRegistration(f, m, rigid, &initial);
			},
			[this](const AnatomicalStructure& f, AnatomicalStructure& m, const AnatomicalStructureDeformation& initial) {
				return method.T::canRegister(f, m, rigid, &initial);
			},
			[this](const AnatomicalStructure& f, const AnatomicalStructure& m) { return method.T::whyNotRegistrable(f, m); },
			[this](const AnatomicalStructure& f, AnatomicalStructure& m, const AnatomicalStructureDeformation& result) { return method.T::openTurn(f, m, result); },
			[this](const AnatomicalStructure& f, AnatomicalStructure& m) { return method.T::namesItsFailures(f, m); }, registeredStructures.emplace());
	}
	std::string identifier() const override { return m_identifier; }
	std::string name() const override { return m_name; }

private:
	std::string m_identifier;
	std::string m_name;

public:
	T method;
};

}

}
