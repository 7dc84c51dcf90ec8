/*
 * Keeps an object's registered parameters, passes configuration blocks and resets on to them, and
 * rebuilds the list when the object is copied or moved. The copying constructor reserves one empty
 * slot per source parameter and notes each in a process-wide list; claimCopy() then fills a slot
 * with the copied parameter. settle() ends that wait and drops unfilled slots, and the methods
 * that read or apply the list call it first. m_registrations holds slots and connections,
 * m_parameters just the filled ones for readers.
 */
#include "host/core/Configurable.h"

#include "host/core/Parameter.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace Talvenor {

namespace {

// A slot of a copied or moved Configurable waiting for the copy of one parameter of the source.
// The copy must sit at the same offset from the new object as the source from its owner, so
// only members of the object being built match.
struct PendingCopy
{
	const ParameterBase* source;
	Configurable* target;
	std::ptrdiff_t offset;
	std::size_t slot;
};

// Guards pendingCopies(), which objects copied on different threads share, but not the
// registrations of a single object.
std::mutex& pendingMutex()
{
	static std::mutex mutex;
	return mutex;
}

std::vector<PendingCopy>& pendingCopies()
{
	static std::vector<PendingCopy> pending;
	return pending;
}

// Distance in bytes: a parameter 64 bytes into the source matches a copy 64 bytes into the target.
// Both distances start at the Configurable part, so they agree for objects of the same class.
std::ptrdiff_t offsetOf(const void* member, const void* object)
{
	return reinterpret_cast<const char*>(member) - reinterpret_cast<const char*>(object);
}

}

Configurable::Configurable() = default;

Configurable::Configurable(const Configurable& other)
{
	expectCopiesOf(other);
}

Configurable::Configurable(Configurable&& other) noexcept
{
	expectCopiesOf(other);
}

Configurable& Configurable::operator=(const Configurable&)
{
	return *this;
}

Configurable& Configurable::operator=(Configurable&&) noexcept
{
	return *this;
}

Configurable::~Configurable()
{
	// Withdraws entries of the shared list that still point to this object, also when a derived
	// constructor threw before its members were copied.
	settle();
	for (auto& r : m_registrations)
	{
		if (r.forward)
			r.forward->disconnect();
		r.parameter->m_owner = nullptr;
	}
}

void Configurable::expectCopiesOf(const Configurable& source)
{
	source.settle();
	if (source.m_registrations.empty())
		return;
	// All slots exist before any member is copied, so their order follows registration, not
	// construction: with b registered before a, b's copy lands in slot 0 even if a is copied
	// first.
	m_registrations.resize(source.m_registrations.size());
	m_pending = m_registrations.size();
	std::lock_guard lock(pendingMutex());
	auto& pending = pendingCopies();
	for (std::size_t i = 0; i < source.m_registrations.size(); ++i)
	{
		const ParameterBase* p = source.m_registrations[i].parameter;
		pending.push_back({p, this, offsetOf(p, &source), i});
	}
}

void Configurable::claimCopy(ParameterBase* copy, const ParameterBase& source)
{
	if (!source.m_owner)
		return;
	Configurable* target = nullptr;
	std::size_t slot = 0;
	{
		std::lock_guard lock(pendingMutex());
		auto& pending = pendingCopies();
		// Several copies of one source may be pending at once, so the source alone does not pick
		// the target; the offset does.
		auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingCopy& e) {
			return e.source == &source && offsetOf(copy, e.target) == e.offset;
		});
		if (it == pending.end())
			return;
		target = it->target;
		slot = it->slot;
		pending.erase(it);
	}
	auto& r = target->m_registrations[slot];
	r.parameter = copy;
	r.forward = target->forwardFrom(copy);
	copy->m_owner = target;
	--target->m_pending;
	target->refreshView();
}

std::shared_ptr<SignalConnection> Configurable::forwardFrom(ParameterBase* parameter)
{
	return parameter->signalValueChanged.connect([this]() { signalParametersChanged.emitSignal(); });
}

void Configurable::refreshView() const
{
	m_parameters.clear();
	for (const auto& r : m_registrations)
		if (r.parameter)
			m_parameters.push_back(r.parameter);
}

// After this, a copy claimed late finds no entry and stays unregistered, so using the list while
// members are still being copied loses the remaining ones. m_parameters holds filled slots only
// and needs no refresh.
void Configurable::settle() const
{
	if (m_pending == 0)
		return;
	{
		std::lock_guard lock(pendingMutex());
		std::erase_if(pendingCopies(), [this](const PendingCopy& e) { return e.target == this; });
	}
	std::erase_if(m_registrations, [](const Registration& r) { return r.parameter == nullptr; });
	m_pending = 0;
}

void Configurable::configure(const Properties* properties)
{
	if (!properties)
		return;
	settle();
	// A parameter's change may run code that registers or unregisters parameters: walk a copy.
	const std::vector<ParameterBase*> list = m_parameters;
	for (ParameterBase* p : list)
		p->configure(properties);
}

void Configurable::configuration(Properties* properties) const
{
	if (!properties)
		return;
	settle();
	for (const ParameterBase* p : m_parameters)
		p->configuration(properties);
}

void Configurable::configureDefaults()
{
	settle();
	const std::vector<ParameterBase*> list = m_parameters;
	for (ParameterBase* p : list)
		p->reset();
}

void Configurable::registerParameter(ParameterBase* parameter)
{
	if (!parameter || parameter->m_owner == this)
		return;
	if (parameter->m_owner)
		parameter->m_owner->unregisterParameter(parameter);
	m_registrations.push_back({parameter, forwardFrom(parameter)});
	parameter->m_owner = this;
	refreshView();
}

void Configurable::unregisterParameter(ParameterBase* parameter)
{
	if (!parameter)
		return;
	auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
		[parameter](const Registration& r) { return r.parameter == parameter; });
	if (it == m_registrations.end())
		return;
	if (it->forward)
		it->forward->disconnect();
	// While copied members are awaited, slots keep their positions; settle() drops empty ones.
	if (m_pending > 0)
		*it = Registration{};
	else
		m_registrations.erase(it);
	if (parameter->m_owner == this)
		parameter->m_owner = nullptr;
	refreshView();
}

ParameterBase* Configurable::parameter(const std::string& name) const
{
	settle();
	for (ParameterBase* p : m_parameters)
		if (p->name() == name)
			return p;
	return nullptr;
}

// The reference is to the live list, which registering or unregistering changes; copy it before
// calling code that may do so.
const std::vector<ParameterBase*>& Configurable::parameters() const
{
	settle();
	return m_parameters;
}

}
