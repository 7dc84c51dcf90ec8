/*
 * Gathers the factories a plug-in hands over, and keeps a process-wide list of ids of the plug-in
 * libraries present. A guard adds its id on construction and takes it out on destruction, with a
 * mutex held around each access to the list.
 */
#include "host/core/Plugin.h"

#include "host/core/AlgorithmControllerFactory.h"
#include "host/core/AlgorithmFactory.h"
#include "host/core/DataAnnotationFactory.h"

#include <algorithm>
#include <mutex>

namespace Talvenor {

PluginBase::~PluginBase() = default;

TalvenorLibPlugin::TalvenorLibPlugin() = default;
TalvenorLibPlugin::~TalvenorLibPlugin() = default;

void TalvenorLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
										  std::unique_ptr<AlgorithmControllerFactory> controllers,
										  std::unique_ptr<DataAnnotationFactory> annotations)
{
	if (algorithms)
		m_algorithmFactories.push_back(std::move(algorithms));
	if (controllers)
		m_controllerFactories.push_back(std::move(controllers));
	if (annotations)
		m_annotationFactories.push_back(std::move(annotations));
}

void TalvenorLibPlugin::setApplicationController(ApplicationController&) {}

namespace {

struct GuardRegistry
{
	std::mutex mutex;
	std::vector<std::string> ids;
};

GuardRegistry& guards()
{
	static GuardRegistry* registry = new GuardRegistry;  // outlives every plug-in library's statics
	return *registry;
}

}

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(const char* (*id)())
{
	const char* text = id ? id() : nullptr;
	// The id is copied, so the destructor need not call into the plug-in again; a null function or
	// null text becomes an empty id.
	m_id = text ? text : "";
	auto& g = guards();
	std::lock_guard lock(g.mutex);
	g.ids.push_back(m_id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
{
	auto& g = guards();
	std::lock_guard lock(g.mutex);
	// Just the first match goes: of two guards with the same id, one entry remains after one guard
	// is destroyed.
	auto it = std::find(g.ids.begin(), g.ids.end(), m_id);
	if (it != g.ids.end())
		g.ids.erase(it);
}

std::vector<std::string> PluginAutoRegistrationGuard::registeredIds()
{
	auto& g = guards();
	std::lock_guard lock(g.mutex);
	return g.ids;
}

}
