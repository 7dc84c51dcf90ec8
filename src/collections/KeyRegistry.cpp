/*
 * Keeps one function-local list, ready whenever another file's static initialiser asks.
 */
#include "collections/KeyRegistry.h"

std::vector<std::string>& KeyRegistry::getRegistry()
{
	static std::vector<std::string> registry;
	return registry;
}
