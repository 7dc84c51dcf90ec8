// Base of the factories a plug-in hands to the host (algorithms, controllers, data annotations).
#pragma once

#include <string>

namespace Talvenor {

class FactoryBase
{
public:
	// A preferred factory is asked before the others of its kind.
	FactoryBase(std::string name, bool preferred = false);
	virtual ~FactoryBase();
	FactoryBase(const FactoryBase&) = delete;
	FactoryBase& operator=(const FactoryBase&) = delete;

	const std::string& name() const { return m_name; }
	bool preferred() const { return m_preferred; }

private:
	std::string m_name;
	bool m_preferred;
};

}
