// Creation of structures and collections by their serialization id, through the process-wide
// registry of prototypes (Singleton<Registry<AnatomicalStructure>>). Types register once at
// start-up; loaders then construct empty objects of the registered type by id.
// Log category "AnatomicalPlugin.AnatomicalStructureFactory".
#pragma once

#include "collections/Registry.h"
#include "model/AnatomicalStructure.h"

#include <memory>
#include <string>

namespace Talvenor {

namespace AnatomyPlugin {
extern template class Singleton<Registry<AnatomicalStructure>>;
}

class AnatomicalStructureFactory
{
public:
	AnatomicalStructureFactory() = delete;

	// Registers a default-constructed T under its serialization id; a taken id keeps its first
	// prototype (the registry logs the refusal).
	template <class T>
	static void registerAnatomicalStructure()
	{
		registerPrototype(std::make_unique<T>());
	}

	// A new, empty object of the type registered under the id, or null (logged, level 4).
	static std::unique_ptr<AnatomicalStructure> constructBySerializationID(std::string id);

private:
	static void registerPrototype(std::unique_ptr<AnatomicalStructure> prototype);
};

}
