// An annotation of the host: a named GL object that the user sees and may move, listed by the
// annotation model under a data item. The stand-in keeps the name here, for every kind of object.
//
// An annotation is a signal receiver, so that whatever it follows (the data its object draws)
// reaches it only while it exists.
#pragma once

#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <string>

namespace Talvenor {

class GlObject;

class InteractiveObject
	: public Utils::NotCopyable
	, public SignalReceiver
{
public:
	InteractiveObject();
	~InteractiveObject() override;

	virtual GlObject* glObject() const = 0;

	const std::string& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

private:
	std::string m_name;
};

}
