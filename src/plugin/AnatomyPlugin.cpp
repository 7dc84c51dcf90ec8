#include "plugin/AnatomyPlugin.h"

// Fills the key registry during this file's static initialisation, before the loader guard below.
#include "collections/AnatomicalKeys.h"

#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "plugin/ASCDataAnnotationFactory.h"
#include "plugin/AnatomyControllerFactory.h"
#include "persistence/ASCSetTalvenorFilePlugin.h"
#include "persistence/GenericASCTalvenorFilePlugin.h"
#include "plugin/AnatomyPluginFactory.h"
#include "plugin/ShadersRepository.h"
#include "plugin/RegistrationMethods.h"
#include "style/ASCDisplayOptions.h"
#include "visualisation/ASCDataDisplayHandler.h"
#include "visualisation/ASCSetDisplayHandler.h"
#include "visualisation/ASCSetDisplayOptions.h"
#include "visualisation/ASCVisualiser.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataDisplayHandler.h"
#include "host/core/Plugin.h"
#include "host/core/Resource.h"
#include "host/io/TalvenorFile.h"
#include "host/registration/XRayProjectionComponent.h"

namespace Talvenor::AnatomyPlugin {

AnatomyPlugin::AnatomyPlugin() = default;
AnatomyPlugin::~AnatomyPlugin() = default;

std::string AnatomyPlugin::author() const
{
	return "Talvenor Anatomy Team";
}

std::string AnatomyPlugin::description() const
{
	return "Plugin for working structured representations of anatomical structures.";
}

// The start-up registrations, in this order; the host owns what it is handed.
int AnatomyPlugin::init()
{
	auto annotations = std::make_unique<ASCDataAnnotationFactory>();
	auto controllers = std::make_unique<AnatomyControllerFactory>();
	auto algorithms = std::make_unique<AnatomyPluginFactory>();
	registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));

	// Building the temporary sets up its built-in sheets, which read the standard anatomies table.
	const std::string displayOptionsId = ASCDisplayOptions().id();
	DataComponentFactory::get().registerComponent(displayOptionsId, [] { return std::make_unique<ASCDisplayOptions>(); });

	DataDisplayHandlerFactory::registerHandler("Talvenor.AnatomyPlugin.GenericASCDisplayHandler",
		[] { return std::make_unique<ASCDataDisplayHandler<GenericASC, ASCVisualiser>>(); });
	DataDisplayHandlerFactory::registerHandler("Talvenor.AnatomyPlugin.ASCSetDisplayHandler",
		[] { return std::make_unique<ASCSetDisplayHandler>(); });
	const std::string setDisplayOptionsId = ASCSetDisplayOptions().id();
	DataComponentFactory::get().registerComponent(setDisplayOptionsId, [] { return std::make_unique<ASCSetDisplayOptions>(); });
	// The X-ray views of the 2-D/3-D fitting carry their projections in their data files.
	CT::XRayProjectionComponent::registerWithFactory();

	TalvenorFile::addPlugin(std::make_unique<GenericASCTalvenorFilePlugin>());
	TalvenorFile::addPlugin(std::make_unique<ASCSetTalvenorFilePlugin>());

	// A repository from an earlier init() leaves the resource system with its destruction.
	m_shaderRepository = std::make_unique<Repository_TalvenorAnatomyPluginShadersRepository>();
	Resource::addRepository(m_shaderRepository.get());

	AnatomicalStructureFactory::registerAnatomicalStructure<GenericAnatomicalStructure>();
	AnatomicalStructureFactory::registerAnatomicalStructure<GenericASC>();

	registerRegistrationMethods(ASCRegistrationMethod::factory());
	return 0;
}

const char* AnatomyPlugin::id()
{
	static const char* const text = "Talvenor.Anatomy";
	return text;
}

}

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
Talvenor::PluginAutoRegistrationGuard g_talvenorPluginLoaderGuard(&Talvenor::AnatomyPlugin::AnatomyPlugin::id);
}

extern "C" {

__attribute__((visibility("default"))) const char* talvenorPluginDescriptor =
	"__TALVENOR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";

__attribute__((visibility("default"))) const char* talvenorPluginId()
{
	return Talvenor::AnatomyPlugin::AnatomyPlugin::id();
}

__attribute__((visibility("default"))) Talvenor::PluginBase* talvenorCreatePlugin()
{
	return new Talvenor::AnatomyPlugin::AnatomyPlugin();
}

}
