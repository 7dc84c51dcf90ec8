/*
 * Keeps one prototype object per serialization id in a shared registry and makes new objects by
 * asking the matching prototype to construct one. The prototype stays registered, so an id can be
 * used any number of times.
 */
#include "collections/AnatomicalStructureFactory.h"

#include "host/core/Log.h"

#include <fmt/format.h>

namespace Talvenor {

namespace AnatomyPlugin {
// Provides the instantiation that the header declares extern; without it, other units that use the
// singleton would fail to link.
template class Singleton<Registry<AnatomicalStructure>>;
}

namespace {

const char* const kAnatomicalStructureFactoryCategory = "AnatomicalPlugin.AnatomicalStructureFactory";

AnatomyPlugin::Registry<AnatomicalStructure>& registry()
{
	return AnatomyPlugin::Singleton<AnatomyPlugin::Registry<AnatomicalStructure>>::instance();
}

}

void AnatomicalStructureFactory::registerPrototype(std::unique_ptr<AnatomicalStructure> prototype)
{
	// Read before the move below, which leaves the pointer null.
	const std::string id = prototype->serializationID();
	Log::note(kAnatomicalStructureFactoryCategory, fmt::format("Registering {}", id));
	registry().registerItem(id, std::move(prototype));
}

std::unique_ptr<AnatomicalStructure> AnatomicalStructureFactory::constructBySerializationID(std::string id)
{
	if (AnatomicalStructure* prototype = registry().getItem(id))
		return prototype->construct();
	Log::repeated(Log::Error, kAnatomicalStructureFactoryCategory, "Failed to find registered AnatomicalStructure for type {}",
		fmt::format("Failed to find registered AnatomicalStructure for type {}", id), id);
	return nullptr;
}

}
