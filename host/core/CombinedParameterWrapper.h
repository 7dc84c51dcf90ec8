// The concatenation of several wrappers, owned here, in the order they were added.
#pragma once

#include "host/core/ParameterWrapperBase.h"

#include <vector>

namespace Talvenor {

class CombinedParameterWrapper : public ParameterWrapperBase
{
public:
	CombinedParameterWrapper() = default;
	CombinedParameterWrapper(const CombinedParameterWrapper& other);

	void add(std::unique_ptr<ParameterWrapperBase> wrapper);
	const std::vector<std::unique_ptr<ParameterWrapperBase>>& wrappers() const { return m_wrappers; }

	// Sum of the parts' dims, read again on every call (a part may change its length).
	int dim() const override;
	// All or nothing: when a part refuses its values, the parts already read are restored.
	bool deserialize(const double* values) override;
	void serialize(double* values) const override;
	std::string name(int index) const override;
	std::unique_ptr<ParameterWrapperBase> clone() const override;

private:
	std::vector<std::unique_ptr<ParameterWrapperBase>> m_wrappers;
};

}
