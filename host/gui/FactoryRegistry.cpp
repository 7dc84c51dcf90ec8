#include "host/gui/FactoryRegistry.h"

#include "host/core/AlgorithmControllerFactory.h"
#include "host/gui/Mesh2D3DRegistrationController.h"
#include "host/registration/Mesh2D3DRegistrationAlgorithm.h"

#include <algorithm>

namespace Talvenor {

namespace {

class HostControllerFactory : public AlgorithmControllerFactory
{
public:
	HostControllerFactory()
		: AlgorithmControllerFactory("Host", false)
	{
	}

	AlgorithmController* create(Algorithm* algorithm) const override
	{
		if (auto* registration = dynamic_cast<CT::Mesh2D3DRegistrationAlgorithm*>(algorithm))
			return new CT::Mesh2D3DRegistrationController(registration);
		return nullptr;
	}
};

}

FactoryRegistry::FactoryRegistry()
	: m_hostFactory(std::make_unique<HostControllerFactory>())
{
}

FactoryRegistry::~FactoryRegistry() = default;

FactoryRegistry& FactoryRegistry::get()
{
	static FactoryRegistry registry;
	return registry;
}

void FactoryRegistry::addControllerFactory(const AlgorithmControllerFactory* factory)
{
	const std::lock_guard lock(m_mutex);
	if (factory && std::find(m_factories.begin(), m_factories.end(), factory) == m_factories.end())
		m_factories.push_back(factory);
}

void FactoryRegistry::removeControllerFactory(const AlgorithmControllerFactory* factory)
{
	const std::lock_guard lock(m_mutex);
	std::erase(m_factories, factory);
}

AlgorithmController* FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const
{
	if (!algorithm)
		return nullptr;
	std::vector<const AlgorithmControllerFactory*> factories;
	{
		const std::lock_guard lock(m_mutex);
		factories = m_factories;
	}
	factories.push_back(m_hostFactory.get());
	for (const AlgorithmControllerFactory* factory : factories)
		if (AlgorithmController* controller = factory->create(algorithm))
			return controller;
	return nullptr;
}

}
