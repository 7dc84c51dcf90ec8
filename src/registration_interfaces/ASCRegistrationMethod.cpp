/*
 * Holds the registries from which registration steps are made, and the step that stands for a
 * failure. Creators are stored under the identifier their own step reports; create looks one up
 * and calls it, so each call runs the creator again.
 */
#include "registration_interfaces/ASCRegistrationMethod.h"

#include "host/core/Log.h"

namespace Talvenor {

ASCRegistrationMethod::Factory& ASCRegistrationMethod::factory()
{
	// Built on first use, so code that registers steps during static initialisation finds it ready
	// whatever the library load order.
	static Factory f;
	return f;
}

std::vector<ASCRegistrationMethod::ImageStepCreator>& ASCRegistrationMethod::imageStepCreators()
{
	static std::vector<ImageStepCreator> creators;
	return creators;
}

void ASCRegistrationMethod::Factory::registerType(Creator creator)
{
	if (!creator)
	{
		Log::error("", "Ignoring an empty registration method creator");
		return;
	}
	// The probe step is made only to read its identifier and is destroyed on return, so a creator
	// must already work when it is registered.
	std::unique_ptr<ASCRegistrationMethod> probe = creator();
	if (!probe)
	{
		Log::error("", "Ignoring a registration method creator that makes no method");
		return;
	}
	m_creators[probe->identifier()] = std::move(creator);
}

std::unique_ptr<ASCRegistrationMethod> ASCRegistrationMethod::Factory::create(const std::string& identifier) const
{
	auto it = m_creators.find(identifier);
	if (it == m_creators.end())
		return nullptr;
	return it->second();
}

std::vector<std::string> ASCRegistrationMethod::Factory::identifiers() const
{
	std::vector<std::string> result;
	result.reserve(m_creators.size());
	for (const auto& entry : m_creators)
		result.push_back(entry.first);
	return result;
}

namespace ASCRegistrationMethods {

ReturnError::ReturnError(const std::string& message)
	: message(message)
{
}

bool ReturnError::computeRegistration(AnatomicalStructureCollection&, AnatomicalStructureCollection&)
{
	Log::error("", "Error: " + message);
	return false;
}

}

}
