// Plug-in bases of the host. A plug-in library exports three C symbols (see PluginLoader.h);
// the object created by talvenorCreatePlugin derives from PluginBase, usually through
// TalvenorLibPlugin, which collects the factories it registers for the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class AlgorithmFactory;
class AlgorithmControllerFactory;
class DataAnnotationFactory;
class ApplicationController;

class PluginBase
{
public:
	virtual ~PluginBase();
	virtual std::string author() const = 0;
	virtual std::string description() const = 0;
	virtual std::vector<std::string> dependencies() const { return {}; }
	// Called once by the host after creation; 0 means success.
	virtual int init() = 0;
};

class TalvenorLibPlugin : public PluginBase
{
public:
	TalvenorLibPlugin();
	~TalvenorLibPlugin() override;

	// Takes ownership of the plug-in's factories; any of them may be null.
	void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
						   std::unique_ptr<AlgorithmControllerFactory> controllers,
						   std::unique_ptr<DataAnnotationFactory> annotations);

	virtual void setApplicationController(ApplicationController& controller);

	const std::vector<std::unique_ptr<AlgorithmFactory>>& algorithmFactories() const { return m_algorithmFactories; }
	const std::vector<std::unique_ptr<AlgorithmControllerFactory>>& controllerFactories() const { return m_controllerFactories; }
	const std::vector<std::unique_ptr<DataAnnotationFactory>>& annotationFactories() const { return m_annotationFactories; }

private:
	std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
	std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
	std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
};

// Static object of a plug-in library: records, while the library is loaded, that a plug-in with
// this id is present in the process.
class PluginAutoRegistrationGuard
{
public:
	explicit PluginAutoRegistrationGuard(const char* (*id)());
	~PluginAutoRegistrationGuard();
	PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
	PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

	// Ids of the plug-in libraries whose guard is alive, in load order.
	static std::vector<std::string> registeredIds();

private:
	std::string m_id;
};

}
