// Base of every object whose state is a list of named parameters stored in Properties blocks.
//
// Parameters (ParameterBase) register with their owner; configure() and configuration() visit
// them in registration order. Any registered parameter's change signal is forwarded to
// signalParametersChanged.
//
// Copies and moves: a copied or moved Configurable starts with no parameters of its own; each
// parameter of the source that is copied or moved as a member at the same position of the new
// object registers with the new object in the source's registration order. So a derived class
// with defaulted copy or move constructors gets an object whose parameters are its own, and the
// source keeps its own. Assignment keeps each object's own registrations; the members assign
// their values.
#pragma once

#include "host/core/Signal.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Talvenor {

class ParameterBase;
class Properties;

class Configurable
{
public:
	Configurable();
	Configurable(const Configurable& other);
	Configurable(Configurable&& other) noexcept;
	Configurable& operator=(const Configurable& other);
	Configurable& operator=(Configurable&& other) noexcept;
	virtual ~Configurable();

	// Each registered parameter configures itself from the block, in registration order. A null
	// block changes nothing.
	virtual void configure(const Properties* properties);
	// Each registered parameter writes itself into the block, in registration order.
	virtual void configuration(Properties* properties) const;
	// Every registered parameter returns to its default.
	virtual void configureDefaults();

	// Registers a parameter at the end of the list; a parameter registered elsewhere moves here.
	// Registering null or twice does nothing.
	void registerParameter(ParameterBase* parameter);
	void unregisterParameter(ParameterBase* parameter);

	// The first registered parameter of that name, or null.
	ParameterBase* parameter(const std::string& name) const;
	// The registered parameters in registration order.
	const std::vector<ParameterBase*>& parameters() const;

	// Emitted whenever a registered parameter announces a change.
	Signal<> signalParametersChanged;

private:
	friend class ParameterBase;

	struct Registration
	{
		ParameterBase* parameter = nullptr;
		std::shared_ptr<SignalConnection> forward;
	};

	// Copy and move support (see the class comment).
	void expectCopiesOf(const Configurable& source);
	static void claimCopy(ParameterBase* copy, const ParameterBase& source);
	std::shared_ptr<SignalConnection> forwardFrom(ParameterBase* parameter);
	void refreshView() const;
	void settle() const;

	// Registration order; a slot without a parameter waits for a copied member.
	mutable std::vector<Registration> m_registrations;
	mutable std::vector<ParameterBase*> m_parameters;  // the filled slots, in order
	mutable std::size_t m_pending = 0;                 // slots still waiting
};

}
