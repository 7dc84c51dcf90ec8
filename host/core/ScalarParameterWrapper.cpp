/*
 * Copies numbers between a flat array and a vector owned elsewhere, reached through a pointer so
 * that each call sees the vector's current length.
 */
#include "host/core/ScalarParameterWrapper.h"

#include <algorithm>
#include <cmath>

namespace Talvenor {

ScalarParameterWrapper<std::vector<double>>::ScalarParameterWrapper(std::vector<double>& target, std::string name)
	: m_target(&target)
	, m_name(std::move(name))
{
}

int ScalarParameterWrapper<std::vector<double>>::dim() const
{
	return static_cast<int>(m_target->size());
}

bool ScalarParameterWrapper<std::vector<double>>::deserialize(const double* values)
{
	const std::size_t n = m_target->size();
	// All values are checked before the first is copied, so a NaN or infinity leaves the target
	// untouched; `values` must hold dim() numbers.
	if (!std::all_of(values, values + n, [](double v) { return std::isfinite(v); }))
		return false;
	std::copy(values, values + n, m_target->begin());
	return true;
}

void ScalarParameterWrapper<std::vector<double>>::serialize(double* values) const
{
	std::copy(m_target->begin(), m_target->end(), values);
}

std::string ScalarParameterWrapper<std::vector<double>>::name(int index) const
{
	if (index < 0 || index >= dim())
		return invalidName;
	return m_name + " " + std::to_string(index);
}

std::unique_ptr<ParameterWrapperBase> ScalarParameterWrapper<std::vector<double>>::clone() const
{
	// The clone copies the pointer, so both wrappers write to the same vector.
	return std::make_unique<ScalarParameterWrapper>(*this);
}

}
