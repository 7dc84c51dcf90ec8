// The plug-in object the host creates through talvenorCreatePlugin; init() registers what the
// library offers with the host.
#pragma once

#include "host/core/Plugin.h"

#include <memory>
#include <string>

namespace Talvenor {
namespace Resource {
class Repository;
}
}

namespace Talvenor::AnatomyPlugin {

class AnatomyPlugin : public TalvenorLibPlugin
{
public:
	AnatomyPlugin();
	~AnatomyPlugin() override;

	std::string author() const override;
	std::string description() const override;
	int init() override;

	static const char* id();

private:
	// The shader repository, in the host's resource system from init() until destruction.
	std::unique_ptr<Resource::Repository> m_shaderRepository;
};

}
