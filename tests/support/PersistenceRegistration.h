// What the plug-in's start-up registers for its data files (the two file plug-ins, the structure
// types and its data components), for tests, fuzz targets and benchmarks that use the plug-in
// library without loading it as a plug-in. Once per process. The host's own data components are
// registered by the host itself.
#pragma once

#include "collections/AnatomicalStructureFactory.h"
#include "collections/GenericASC.h"
#include "collections/GenericAnatomicalStructure.h"
#include "persistence/ASCSetTalvenorFilePlugin.h"
#include "persistence/GenericASCTalvenorFilePlugin.h"
#include "style/ASCDisplayOptions.h"
#include "visualisation/ASCSetDisplayOptions.h"

#include "host/core/DataComponentFactory.h"
#include "host/io/HostFilePlugins.h"
#include "host/io/TalvenorFile.h"
#include "host/registration/XRayProjectionComponent.h"

#include <algorithm>
#include <memory>

namespace TestSupport {

inline void registerPersistence()
{
	using namespace Talvenor;
	static const bool registered = [] {
		registerHostFilePlugins();
		const auto types = TalvenorFile::pluginTypeIds();
		if (std::find(types.begin(), types.end(), GenericASCTalvenorFilePlugin::collectionTypeId) == types.end())
		{
			TalvenorFile::addPlugin(std::make_unique<GenericASCTalvenorFilePlugin>());
			TalvenorFile::addPlugin(std::make_unique<ASCSetTalvenorFilePlugin>());
		}
		AnatomicalStructureFactory::registerAnatomicalStructure<GenericAnatomicalStructure>();
		AnatomicalStructureFactory::registerAnatomicalStructure<GenericASC>();
		if (!DataComponentFactory::get().isRegistered("ASCDisplayOptions"))
			DataComponentFactory::get().registerComponent("ASCDisplayOptions", [] { return std::make_unique<ASCDisplayOptions>(); });
		if (!DataComponentFactory::get().isRegistered("ASCSetDisplayOptions"))
			DataComponentFactory::get().registerComponent("ASCSetDisplayOptions", [] { return std::make_unique<ASCSetDisplayOptions>(); });
		CT::XRayProjectionComponent::registerWithFactory();
		return true;
	}();
	(void)registered;
}

}
