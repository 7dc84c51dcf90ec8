// An annotation drawing one GL object of type G, moved by a manipulator of type M (none in the
// stand-in). With `ownsObject` the annotation deletes the object.
#pragma once

#include "host/core/InteractiveObject.h"
#include "host/gl/GlObject.h"

namespace Talvenor {

class Manipulator;

template <class G, class M = Manipulator>
class Interactive : public InteractiveObject
{
public:
	Interactive(G* object, M* manipulator, bool ownsObject)
		: m_object(object)
		, m_manipulator(manipulator)
		, m_ownsObject(ownsObject)
	{
	}
	~Interactive() override
	{
		if (m_ownsObject)
			delete m_object;
	}

	G* object() const { return m_object; }
	GlObject* glObject() const override { return m_object; }
	M* manipulator() const { return m_manipulator; }

private:
	G* m_object;
	M* m_manipulator;
	bool m_ownsObject;
};

}
