#include "host/core/LinkSelection.h"

#include "host/core/Selectable.h"

#include <algorithm>

namespace Talvenor {

LinkSelection::LinkSelection(const std::vector<Selectable*>& objects)
{
	for (Selectable* object : objects)
		add(object);
}

LinkSelection::~LinkSelection() = default;

void LinkSelection::add(Selectable* object)
{
	if (!object || std::any_of(m_linked.begin(), m_linked.end(), [object](const Linked& l) { return l.object == object; }))
		return;
	auto connection = object->signalSelectionChanged.connect(this, [this, object] { copyFrom(object); });
	m_linked.push_back({object, std::move(connection)});
}

bool LinkSelection::remove(Selectable* object)
{
	auto it = std::find_if(m_linked.begin(), m_linked.end(), [object](const Linked& l) { return l.object == object; });
	if (it == m_linked.end())
		return false;
	// Through the connection only: the object itself may already be half destroyed.
	it->connection->disconnect();
	m_linked.erase(it);
	return true;
}

std::vector<Selectable*> LinkSelection::objects() const
{
	std::vector<Selectable*> out;
	for (const Linked& l : m_linked)
		out.push_back(l.object);
	return out;
}

void LinkSelection::copyFrom(Selectable* source)
{
	if (m_copying)
		return;
	m_copying = true;
	const Selection selection = source->selection();
	// A listener of a linked object may change the link while it runs: walk a copy and write only
	// to objects still linked and alive (a destroyed signal has dropped its connections).
	const std::vector<Linked> targets = m_linked;
	for (const Linked& target : targets)
	{
		if (target.object == source || !target.connection->isConnected())
			continue;
		if (std::any_of(m_linked.begin(), m_linked.end(), [&](const Linked& l) { return l.object == target.object; }))
			target.object->setSelection(selection);
	}
	m_copying = false;
}

}
