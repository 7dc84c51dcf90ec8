// A factory of controllers for algorithms; the host asks it when it opens an algorithm.
#pragma once

#include "host/core/FactoryBase.h"

#include <string>
#include <vector>

namespace Talvenor {

class Algorithm;
class AlgorithmController;
class DataList;

class AlgorithmControllerFactory : public FactoryBase
{
public:
	explicit AlgorithmControllerFactory(std::string name, bool preferred = false);
	~AlgorithmControllerFactory() override;

	// A new controller for the algorithm, owned by the caller; null (the default) for none.
	virtual AlgorithmController* create(Algorithm* algorithm) const;
	// Ids of controllers this factory offers for data without an algorithm; none by default.
	virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

	// Which algorithm class gets which controller class, in the order the factory tests them, for
	// listings; none by default.
	struct Row
	{
		std::string algorithm;
		std::string controller;
	};
	virtual std::vector<Row> rows() const;
};

}
