/*
 * Stores a factory's name and preference, both fixed at construction.
 */
#include "host/core/FactoryBase.h"

#include <utility>

namespace Talvenor {

FactoryBase::FactoryBase(std::string name, bool preferred)
	: m_name(std::move(name))
	, m_preferred(preferred)
{
}

FactoryBase::~FactoryBase() = default;

}
