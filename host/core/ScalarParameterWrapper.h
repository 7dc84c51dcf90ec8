// Wraps a plain value (for now a vector of doubles, one optimised number per element) under a
// name; the values are named by the name followed by " " and their index.
#pragma once

#include "host/core/ParameterWrapperBase.h"

#include <string>
#include <vector>

namespace Talvenor {

template <typename T>
class ScalarParameterWrapper;

template <>
class ScalarParameterWrapper<std::vector<double>> : public ParameterWrapperBase
{
public:
	// `target` must outlive the wrapper and its clones; its length is read on every call.
	ScalarParameterWrapper(std::vector<double>& target, std::string name);

	int dim() const override;
	bool deserialize(const double* values) override;
	void serialize(double* values) const override;
	std::string name(int index) const override;
	std::unique_ptr<ParameterWrapperBase> clone() const override;

private:
	std::vector<double>* m_target;
	std::string m_name;
};

}
