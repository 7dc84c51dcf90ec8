/*
 * Implements the receiver's list of connection handles and the scoped blocker. A signal adds a
 * handle when it connects a receiver and removes it on disconnecting, while a dying receiver
 * disconnects what it still holds.
 */
#include "host/core/Signal.h"

#include <algorithm>

namespace Talvenor {

SignalReceiver::~SignalReceiver()
{
	disconnectAllSignals();
}

void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection) const
{
	std::lock_guard lock(m_mutex);
	m_connections.push_back(std::move(connection));
}

void SignalReceiver::removeConnection(SignalConnection* connection) const
{
	std::lock_guard lock(m_mutex);
	auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](const auto& c) { return c.get() == connection; });
	if (it != m_connections.end())
		m_connections.erase(it);
}

void SignalReceiver::disconnectAllSignals()
{
	// The list is emptied first and the mutex released, because disconnect() calls back into
	// removeConnection(), which locks the same non-recursive mutex.
	std::vector<std::shared_ptr<SignalConnection>> held;
	{
		std::lock_guard lock(m_mutex);
		held.swap(m_connections);
	}
	// The signal of a connection that is no longer connected may be gone: never touch it.
	for (auto& c : held)
		if (c->isConnected())
			c->signal()->disconnect(c.get());
}

std::vector<std::shared_ptr<SignalConnection>> SignalReceiver::connections() const
{
	std::lock_guard lock(m_mutex);
	return m_connections;
}

SignalBlocker::SignalBlocker(SignalBase& signal)
	: m_signal(&signal)
	, m_previous(signal.setBlocked(true))
{
}

SignalBlocker::SignalBlocker(const SignalBase& signal, const SignalReceiver& receiver)
{
	// Connections already blocked are left out, so that the destructor does not unblock what was
	// blocked before.
	for (auto& c : receiver.connections())
		if (c->signal() == &signal && c->isConnected() && !c->isBlocked())
		{
			c->setBlocked(true);
			m_blocked.push_back(c);
		}
}

SignalBlocker::~SignalBlocker()
{
	// Restoring the earlier state lets blockers of one signal nest.
	if (m_signal)
		m_signal->setBlocked(m_previous);
	for (auto& c : m_blocked)
		c->setBlocked(false);
}

}
