// Synchronous signals.
//
// SignalImpl<B, Args...> calls the callables connected to it in connection order on the emitting
// thread. Connections made during an emission wait in a pending list until the outermost emission
// ends; disconnecting only clears a flag, and disconnected entries are compacted after the
// outermost emission. So an emission never reallocates the list it walks and allocates nothing.
// A callback that emits its own signal while its own connection is live reaches nobody.
// With B true the signal guards itself with a recursive mutex held through the whole emission.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Talvenor {

class SignalConnection;
class SignalReceiver;

// Polymorphic base of every signal: what receivers and blockers call without knowing the arguments.
class SignalBase
{
public:
	virtual ~SignalBase() = default;
	// Disconnects one connection; true only if it belonged to this signal and was still connected.
	virtual bool disconnect(SignalConnection* connection) const = 0;
	// Blocks or unblocks the whole signal; returns the previous state.
	virtual bool setBlocked(bool blocked) = 0;
};

// One connection between a signal and a callable. Shared by the signal, the receiver (if any)
// and whoever keeps the handle returned by connect(); it outlives a destroyed signal as a
// disconnected object.
class SignalConnection
{
public:
	class private_cookie
	{
		private_cookie() = default;
		template <bool, class...>
		friend class SignalImpl;
	};

	SignalConnection(private_cookie, const SignalBase* signal, const SignalReceiver* receiver)
		: m_signal(signal)
		, m_receiver(receiver)
	{
	}

	const SignalBase* signal() const { return m_signal; }
	const SignalReceiver* receiver() const { return m_receiver; }
	bool isConnected() const { return m_connected; }
	bool isBlocked() const { return m_blocked; }
	void setBlocked(bool blocked) { m_blocked = blocked; }

	// Disconnects through the owning signal; false when already disconnected.
	bool disconnect()
	{
		return m_connected && m_signal->disconnect(this);
	}

private:
	template <bool, class...>
	friend class SignalImpl;

	const SignalBase* m_signal;
	const SignalReceiver* m_receiver;
	bool m_connected = true;  // cleared once, never set again
	bool m_blocked = false;
};

// Base of every object that listens to signals. Keeps the handles of its connections and
// disconnects those still connected when destroyed. A copied or moved receiver starts empty:
// connections are bound to the object they were made for.
class SignalReceiver
{
public:
	SignalReceiver() = default;
	SignalReceiver(const SignalReceiver&) {}
	SignalReceiver(SignalReceiver&&) noexcept {}
	SignalReceiver& operator=(const SignalReceiver&) { return *this; }
	SignalReceiver& operator=(SignalReceiver&&) noexcept { return *this; }
	virtual ~SignalReceiver();

	void addConnection(std::shared_ptr<SignalConnection> connection) const;
	void removeConnection(SignalConnection* connection) const;

	// Disconnects every connection this receiver still holds.
	void disconnectAllSignals();

	// The connections held, in the order they were made (for blockers and tests).
	std::vector<std::shared_ptr<SignalConnection>> connections() const;

private:
	mutable std::mutex m_mutex;
	mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
};

// Debounce flags of signals without arguments; other signals carry nothing.
template <class S, class... Args>
class SignalDebouncer
{
};

template <class S>
class SignalDebouncer<S>
{
public:
	// While debouncing, an emission only records that one is pending; switching debouncing off
	// delivers one pending emission.
	void setDebouncing(bool on)
	{
		m_debouncing = on;
		if (!on && m_pendingEmission)
		{
			m_pendingEmission = false;
			static_cast<const S*>(this)->emitSignal();
		}
	}
	bool isDebouncing() const { return m_debouncing; }

protected:
	mutable bool m_pendingEmission = false;
	bool m_debouncing = false;
};

template <bool B>
class SignalMutexProxy
{
protected:
	struct NoLock
	{
	};
	NoLock lock() const { return {}; }
};

template <>
class SignalMutexProxy<true>
{
protected:
	// Recursive, so that a callback may connect to or emit the signal that is calling it.
	std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(m_mutex); }

private:
	mutable std::recursive_mutex m_mutex;
};

template <bool B, class... Args>
class SignalImpl
	: public SignalBase
	, public SignalDebouncer<SignalImpl<B, Args...>, Args...>
	, private SignalMutexProxy<B>
{
public:
	using Function = std::function<void(Args...)>;
	using Handle = std::shared_ptr<SignalConnection>;

	SignalImpl() = default;
	SignalImpl(const SignalImpl&) = delete;
	SignalImpl& operator=(const SignalImpl&) = delete;

	~SignalImpl() override
	{
		disconnectAll();
		// The lists go with the members: functions destroyed, the signal's shares released.
	}

	// Connects a function; an empty function connects nothing and yields an empty handle.
	Handle connect(const SignalReceiver* receiver, Function function) const
	{
		if (!function)
			return {};
		[[maybe_unused]] auto guard = this->lock();
		auto handle = std::make_shared<SignalConnection>(SignalConnection::private_cookie{}, this, receiver);
		(m_running ? m_pending : m_connections).emplace_back(handle, std::move(function));
		if (receiver)
			receiver->addConnection(handle);
		return handle;
	}

	// Connects a function without a receiver.
	Handle connect(Function function) const { return connect(nullptr, std::move(function)); }

	// Connects a call of a member function on an object that is a SignalReceiver.
	template <class R, class M>
		requires std::is_member_function_pointer_v<M> && std::is_base_of_v<SignalReceiver, R>
	Handle connect(R* object, M method) const
	{
		if (!object)
			return {};
		using Mutable = std::remove_const_t<R>;
		auto* target = const_cast<Mutable*>(object);
		return connect(static_cast<const SignalReceiver*>(object), Function([target, method](Args... args) {
			(target->*method)(std::forward<Args>(args)...);
		}));
	}

	void emitSignal(Args... args) const
	{
		[[maybe_unused]] auto guard = this->lock();
		if (m_blocked)
			return;
		if constexpr (sizeof...(Args) == 0)
		{
			if (this->m_debouncing)
			{
				this->m_pendingEmission = true;
				return;
			}
		}
		SignalConnection* const outer = m_running;
		if (outer && outer->m_connected && !outer->m_blocked && !m_reentry)
			return;
		m_reentry = false;

		struct Restore
		{
			const SignalImpl* self;
			SignalConnection* outer;
			~Restore()
			{
				self->m_running = outer;
				if (!outer)
					self->cleanConnections();
			}
		} restore{this, outer};

		const std::size_t count = m_connections.size();
		for (std::size_t i = 0; i < count; ++i)
		{
			auto& [handle, function] = m_connections[i];
			if (!handle->m_connected || handle->m_blocked)
				continue;
			m_running = handle.get();
			function(args...);
		}
	}

	bool disconnect(SignalConnection* connection) const override
	{
		if (!connection || connection->m_signal != this)
			return false;
		[[maybe_unused]] auto guard = this->lock();
		return release(*connection);
	}

	bool disconnect(const Handle& handle) const { return disconnect(handle.get()); }

	// Disconnects every connection of the receiver; a null receiver means connections made without
	// one (write disconnect(static_cast<const SignalReceiver*>(nullptr)) or disconnectUnowned()).
	void disconnect(const SignalReceiver* receiver) const
	{
		[[maybe_unused]] auto guard = this->lock();
		for (auto* list : {&m_connections, &m_pending})
			for (auto& entry : *list)
				if (entry.first->m_receiver == receiver)
					release(*entry.first);
		if (!m_running)
			cleanConnections();
	}

	void disconnectUnowned() const { disconnect(static_cast<const SignalReceiver*>(nullptr)); }

	void disconnectAll() const
	{
		[[maybe_unused]] auto guard = this->lock();
		for (auto* list : {&m_connections, &m_pending})
			for (auto& entry : *list)
				release(*entry.first);
		if (!m_running)
			cleanConnections();
	}

	bool isConnectedTo(const SignalReceiver* receiver) const
	{
		[[maybe_unused]] auto guard = this->lock();
		for (auto* list : {&m_connections, &m_pending})
			for (auto& entry : *list)
				if (entry.first->m_receiver == receiver && entry.first->m_connected)
					return true;
		return false;
	}

	bool setBlocked(bool blocked) override
	{
		return std::exchange(m_blocked, blocked);
	}

	bool isBlocked() const { return m_blocked; }

	// Sizes of the two lists, disconnected entries included until compaction.
	std::size_t connectionListSize() const { return m_connections.size(); }
	std::size_t pendingListSize() const { return m_pending.size(); }

private:
	// Clears the connected flag and tells the receiver, once.
	bool release(SignalConnection& connection) const
	{
		const bool was = std::exchange(connection.m_connected, false);
		if (was)
		{
			m_hasDisconnected = true;
			if (connection.m_receiver)
				connection.m_receiver->removeConnection(&connection);
		}
		return was;
	}

	void cleanConnections() const
	{
		if (!m_pending.empty())
		{
			for (auto& entry : m_pending)
				m_connections.push_back(std::move(entry));
			m_pending.clear();
		}
		// Disconnecting is rare next to emitting: skip the pass when nothing was disconnected.
		if (m_hasDisconnected)
		{
			std::erase_if(m_connections, [](const auto& entry) { return !entry.first->m_connected; });
			m_hasDisconnected = false;
		}
	}

	using Entry = std::pair<Handle, Function>;
	mutable std::vector<Entry> m_connections;
	mutable std::vector<Entry> m_pending;
	mutable SignalConnection* m_running = nullptr;
	bool m_blocked = false;
	mutable bool m_reentry = false;
	mutable bool m_hasDisconnected = false;
};

// The usual unlocked signal.
template <class... Args>
using Signal = SignalImpl<false, Args...>;

// Blocks a whole signal, or the connections of one receiver to a signal, for its lifetime.
class SignalBlocker
{
public:
	explicit SignalBlocker(SignalBase& signal);
	SignalBlocker(const SignalBase& signal, const SignalReceiver& receiver);
	~SignalBlocker();
	SignalBlocker(const SignalBlocker&) = delete;
	SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
	SignalBase* m_signal = nullptr;
	bool m_previous = false;
	std::vector<std::shared_ptr<SignalConnection>> m_blocked;
};

}
