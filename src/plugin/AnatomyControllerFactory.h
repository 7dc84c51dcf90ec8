// The plug-in's controller factory: the controller of an algorithm is chosen by the algorithm's
// dynamic type, first matching row first; algorithms of no row get none.
#pragma once

#include "host/core/AlgorithmControllerFactory.h"

namespace Talvenor::AnatomyPlugin {

class AnatomyControllerFactory : public AlgorithmControllerFactory
{
public:
	AnatomyControllerFactory();
	~AnatomyControllerFactory() override;

	AlgorithmController* create(Algorithm* algorithm) const override;
	std::vector<Row> rows() const override;
};

}
