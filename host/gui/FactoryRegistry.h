// The controller factories the host asks when it opens an algorithm's panel. Factories added here
// are asked first, in the order they were added; the host's own factory, which makes the panels
// of the host's algorithms (the mesh 2-D/3-D registration), is asked last. Process-wide; safe to
// use from any thread, though panels are made on the GUI thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace Talvenor {

class Algorithm;
class AlgorithmController;
class AlgorithmControllerFactory;

class FactoryRegistry
{
public:
	static FactoryRegistry& get();

	// Not owned: the factory must be removed before it goes. Adding one twice changes nothing.
	void addControllerFactory(const AlgorithmControllerFactory* factory);
	void removeControllerFactory(const AlgorithmControllerFactory* factory);

	// A new controller, owned by the caller, from the first factory that makes one; null for a
	// null algorithm or when none does.
	AlgorithmController* createAlgorithmController(Algorithm* algorithm) const;

private:
	FactoryRegistry();
	~FactoryRegistry();

	mutable std::mutex m_mutex;
	std::vector<const AlgorithmControllerFactory*> m_factories;
	std::unique_ptr<AlgorithmControllerFactory> m_hostFactory;
};

}
