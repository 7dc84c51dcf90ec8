// The plug-in's algorithm factory "Anatomy": one registration per algorithm class, in menu order.
#pragma once

#include "host/core/AlgorithmFactory.h"

namespace Talvenor::AnatomyPlugin {

class AnatomyPluginFactory : public AlgorithmFactory
{
public:
	AnatomyPluginFactory();
	~AnatomyPluginFactory() override;
};

}
