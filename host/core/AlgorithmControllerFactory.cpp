/*
 * Supplies defaults that offer nothing, neither a controller nor ids nor rows, so that a derived
 * factory overrides just the parts it provides.
 */
#include "host/core/AlgorithmControllerFactory.h"

#include <utility>

namespace Talvenor {

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name, bool preferred)
	: FactoryBase(std::move(name), preferred)
{
}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

AlgorithmController* AlgorithmControllerFactory::create(Algorithm*) const
{
	return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList&) const
{
	return {};
}

std::vector<AlgorithmControllerFactory::Row> AlgorithmControllerFactory::rows() const
{
	return {};
}

}
