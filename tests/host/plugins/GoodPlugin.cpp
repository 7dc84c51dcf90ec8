// A minimal plug-in library for the loader tests. Its description reports how often init() ran.
#include "host/core/Plugin.h"

#include <string>

namespace {

class GoodPlugin : public Talvenor::TalvenorLibPlugin
{
public:
	std::string author() const override { return "tests"; }
	// The count belongs to the instance, so a new object reports "init calls: 0" and one whose
	// init() ran twice reports "init calls: 2".
	std::string description() const override { return "init calls: " + std::to_string(m_initCalls); }
	int init() override
	{
		++m_initCalls;
		return 0;
	}

private:
	int m_initCalls = 0;
};

const char* pluginId()
{
	return TEST_PLUGIN_ID;
}

// Constructed with the library's other static objects as it loads. It receives the function's
// address, not the id string.
Talvenor::PluginAutoRegistrationGuard g_guard(&pluginId);

}

extern "C" {
__attribute__((visibility("default"))) const char* talvenorPluginDescriptor = TEST_PLUGIN_DESCRIPTOR;
__attribute__((visibility("default"))) const char* talvenorPluginId() { return pluginId(); }
// Keeps no pointer to the object, so deleting it is left to the caller.
__attribute__((visibility("default"))) Talvenor::PluginBase* talvenorCreatePlugin() { return new GoodPlugin; }
}
