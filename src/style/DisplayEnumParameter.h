// An enumerated display parameter, persisted by number. A stored number outside 0..count-1, or a
// stored entry that is no integer, is refused with a level-4 message and the value stays, so that
// a damaged or newer configuration never runs a mode this build does not know.
#pragma once

#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <string>
#include <utility>

namespace Talvenor {

template <class E>
class DisplayEnumParameter : public Parameter<E>
{
public:
	DisplayEnumParameter(std::string name, E defaultValue, int count, Configurable* owner)
		: Parameter<E>(std::move(name), defaultValue, owner)
		, m_count(count)
	{
	}

	using Parameter<E>::operator=;

	// Number of valid values; they run from 0 to count() - 1.
	int count() const { return m_count; }

	void configure(const Properties* properties) override
	{
		if (!properties || !properties->hasParam(this->name()))
			return;
		int stored = 0;
		if (!properties->param(this->name(), stored) || stored < 0 || stored >= m_count)
		{
			Log::error("AnatomyPlugin.ASCDisplayOptions", "Refusing the unknown value '" + properties->param<std::string>(this->name()).value_or("")
				+ "' of the display parameter " + this->name());
			return;
		}
		this->setValue(static_cast<E>(stored));
	}

private:
	int m_count;
};

}
