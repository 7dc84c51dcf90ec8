// A parameter that embeds a Configurable value, stored as a sub-block bearing the parameter's
// name. Any change of the value's parameters is announced as a change of this parameter.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"

#include <string>
#include <utility>

namespace Talvenor {

template <class T>
class SubProperty : public ParameterBase
{
public:
	SubProperty(std::string name, T value, Configurable* owner = nullptr)
		: ParameterBase(std::move(name), owner)
		, m_value(std::move(value))
	{
		forward();
	}

	SubProperty(const SubProperty& other)
		: ParameterBase(other)
		, m_value(other.m_value)
	{
		forward();
	}

	SubProperty(SubProperty&& other) noexcept
		: ParameterBase(std::move(other))
		, m_value(std::move(other.m_value))
	{
		forward();
	}

	// Takes the other value and editor hints; the value's parameters announce their changes.
	SubProperty& operator=(const SubProperty& other)
	{
		if (this != &other)
		{
			ParameterBase::operator=(other);
			m_value = other.m_value;
		}
		return *this;
	}

	SubProperty& operator=(SubProperty&& other) noexcept
	{
		if (this != &other)
		{
			ParameterBase::operator=(other);
			m_value = std::move(other.m_value);
		}
		return *this;
	}

	T& value() { return m_value; }
	const T& value() const { return m_value; }
	T* operator->() { return &m_value; }
	const T* operator->() const { return &m_value; }
	T& operator*() { return m_value; }
	const T& operator*() const { return m_value; }

	// Configures the value from the sub-block of this name; without one nothing changes.
	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		if (const Properties* block = properties->subProperties(name()))
			m_value.configure(block);
	}

	// Writes the value into the sub-block of this name (created when missing), with the
	// parameter's attributes as the block's attributes.
	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		Properties* block = properties->subProperties(name(), true);
		m_value.configuration(block);
		block->setName(name());
		block->setAttributes(attributeList());
	}

	void reset() override { m_value.configureDefaults(); }

private:
	void forward()
	{
		m_value.signalParametersChanged.connect([this]() { signalValueChanged.emitSignal(); });
	}

	T m_value;
};

}
