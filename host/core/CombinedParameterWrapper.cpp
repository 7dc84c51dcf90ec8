/*
 * Presents several wrappers as one flat array of values, in which each part starts where the
 * lengths of the earlier parts end. Reading, writing and naming walk the parts in the same order,
 * so the order of add() decides which values a part gets.
 */
#include "host/core/CombinedParameterWrapper.h"

namespace Talvenor {

// Clones each part, so the copy shares none with the source.
CombinedParameterWrapper::CombinedParameterWrapper(const CombinedParameterWrapper& other)
{
	for (const auto& w : other.m_wrappers)
		m_wrappers.push_back(w->clone());
}

void CombinedParameterWrapper::add(std::unique_ptr<ParameterWrapperBase> wrapper)
{
	if (wrapper)
		m_wrappers.push_back(std::move(wrapper));
}

int CombinedParameterWrapper::dim() const
{
	int n = 0;
	for (const auto& w : m_wrappers)
		n += w->dim();
	return n;
}

bool CombinedParameterWrapper::deserialize(const double* values)
{
	std::vector<double> previous(static_cast<std::size_t>(dim()));
	serialize(previous.data());
	int offset = 0;
	for (std::size_t i = 0; i < m_wrappers.size(); ++i)
	{
		if (!m_wrappers[i]->deserialize(values + offset))
		{
			int restoreOffset = 0;
			for (std::size_t j = 0; j < i; ++j)
			{
				m_wrappers[j]->deserialize(previous.data() + restoreOffset);
				// Read after the part is restored, so its length matches the layout of the saved
				// values.
				restoreOffset += m_wrappers[j]->dim();
			}
			return false;
		}
		// Uses the length after reading, which the new values may have changed.
		offset += m_wrappers[i]->dim();
	}
	return true;
}

void CombinedParameterWrapper::serialize(double* values) const
{
	int offset = 0;
	for (const auto& w : m_wrappers)
	{
		w->serialize(values + offset);
		offset += w->dim();
	}
}

std::string CombinedParameterWrapper::name(int index) const
{
	if (index < 0)
		return invalidName;
	for (const auto& w : m_wrappers)
	{
		if (index < w->dim())
			return w->name(index);
		// With parts of 3 and 2 values, index 4 becomes 1 and names the second part's last value;
		// index 5 matches no part.
		index -= w->dim();
	}
	return invalidName;
}

std::unique_ptr<ParameterWrapperBase> CombinedParameterWrapper::clone() const
{
	return std::make_unique<CombinedParameterWrapper>(*this);
}

}
