// Keeps the selection and focus of several selectable data objects in step: a change in one is
// copied to the others at once, on the thread that made it. A change made while the link is
// copying is not copied again, so linked objects never bounce a change back and forth.
//
// The link does not own the objects. An object whose selection signal is gone (the object is
// being destroyed) is no longer written to; remove() it to forget it.
#pragma once

#include "host/core/Signal.h"

#include <memory>
#include <vector>

namespace Talvenor {

class Selectable;

class LinkSelection : public SignalReceiver
{
public:
	LinkSelection() = default;
	explicit LinkSelection(const std::vector<Selectable*>& objects);
	~LinkSelection() override;
	LinkSelection(const LinkSelection&) = delete;
	LinkSelection& operator=(const LinkSelection&) = delete;

	// Links the object (null and objects already linked are ignored); it takes nothing over from
	// the others until one of them changes.
	void add(Selectable* object);
	// Unlinks the object; false when it was not linked.
	bool remove(Selectable* object);
	std::vector<Selectable*> objects() const;

private:
	struct Linked
	{
		Selectable* object;
		std::shared_ptr<SignalConnection> connection;
	};

	void copyFrom(Selectable* source);

	std::vector<Linked> m_linked;
	bool m_copying = false;
};

}
