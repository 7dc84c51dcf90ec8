// A parameter holding an ordered list of Configurable elements, each stored as a sub-block that
// bears the list's name.
//
// The list is the receiver of one connection per element, from the element's change signal to a
// re-emission of the list's own change signal (signalValueChanged). Elements live by value in a
// vector, so pointers to them stay valid only until the list next changes; every operation that
// may move them reconnects the moved elements (updateSignalConnections) and announces itself once.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Talvenor {

template <class T>
class SubPropertyList
	: public ParameterBase
	, public SignalReceiver
{
public:
	explicit SubPropertyList(std::string name, Configurable* owner = nullptr)
		: ParameterBase(std::move(name), owner)
	{
	}

	SubPropertyList(const SubPropertyList& other)
		: ParameterBase(other)
		, SignalReceiver()
		, m_elements(other.m_elements)
	{
		updateSignalConnections();
	}

	SubPropertyList(SubPropertyList&& other) noexcept
		: ParameterBase(std::move(other))
		, SignalReceiver()
	{
		other.disconnectElements();
		m_elements = std::move(other.m_elements);
		other.m_elements.clear();
		updateSignalConnections();
	}

	// Takes copies of the other list's elements and its editor hints; announced once.
	SubPropertyList& operator=(const SubPropertyList& other)
	{
		if (this != &other)
		{
			{
				SignalBlocker blocker(signalValueChanged);
				ParameterBase::operator=(other);
				m_elements = other.m_elements;
				updateSignalConnections();
			}
			signalValueChanged.emitSignal();
		}
		return *this;
	}

	// Takes over the other list's elements (disconnected from it) and its editor hints, drops the
	// previous elements; announced once.
	SubPropertyList& operator=(SubPropertyList&& other) noexcept
	{
		if (this != &other)
		{
			{
				SignalBlocker blocker(signalValueChanged);
				other.disconnectElements();
				m_elements = std::move(other.m_elements);
				other.m_elements.clear();
				updateSignalConnections();
				ParameterBase::operator=(other);
			}
			signalValueChanged.emitSignal();
		}
		return *this;
	}

	// Unregisters first, then destroys the elements, then drops the connections.
	~SubPropertyList() override
	{
		if (owner())
			owner()->unregisterParameter(this);
	}

	// Replaces all elements by one default element per sub-block named like the list, in order,
	// each configured from its sub-block before it is connected; announced once, also when the
	// list ends up empty. A null block changes nothing.
	void configure(const Properties* properties) override { configure(properties, {}); }

	// As configure(), with only the sub-blocks that `keep` accepts (all without it), in order.
	void configure(const Properties* properties, const std::function<bool(const Properties&)>& keep)
	{
		if (!properties)
			return;
		auto blocks = properties->subPropertiesAll(name());
		if (keep)
			blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [&](const Properties* block) { return !keep(*block); }), blocks.end());
		m_elements.clear();
		m_elements.reserve(blocks.size());
		for (std::size_t i = 0; i < blocks.size(); ++i)
			m_elements.emplace_back();
		for (std::size_t i = 0; i < blocks.size(); ++i)
		{
			m_elements[i].configure(blocks[i]);
			connectElement(m_elements[i]);
		}
		signalValueChanged.emitSignal();
	}

	// Replaces the block's sub-blocks named like the list by one per element, in order, each
	// carrying the list's attributes.
	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		properties->removeSubProperties(name());
		for (const T& element : m_elements)
		{
			Properties* block = properties->addSubProperties(name());
			element.configuration(block);
			block->setName(name());
			block->setAttributes(attributeList());
		}
	}

	void reset() override { clear(); }

	std::size_t size() const { return m_elements.size(); }
	bool empty() const { return m_elements.empty(); }
	T& operator[](std::size_t i) { return m_elements[i]; }
	const T& operator[](std::size_t i) const { return m_elements[i]; }
	T& back() { return m_elements.back(); }
	const T& back() const { return m_elements.back(); }
	const std::vector<T>& elements() const { return m_elements; }
	auto begin() { return m_elements.begin(); }
	auto end() { return m_elements.end(); }
	auto begin() const { return m_elements.begin(); }
	auto end() const { return m_elements.end(); }

	// Appends an element and returns it; announced once.
	T& append(T element)
	{
		{
			SignalBlocker blocker(signalValueChanged);
			m_elements.push_back(std::move(element));
			updateSignalConnections();
		}
		signalValueChanged.emitSignal();
		return m_elements.back();
	}

	// Removes one element, moving the later ones down; announced once. An index past the end is
	// refused with false.
	bool erase(std::size_t index)
	{
		if (index >= m_elements.size())
		{
			Log::error("Core.Parameter", "Cannot erase element " + std::to_string(index) + " of the list '" + name() + "' with "
				+ std::to_string(m_elements.size()) + " elements");
			return false;
		}
		{
			SignalBlocker blocker(signalValueChanged);
			m_elements.erase(m_elements.begin() + static_cast<std::ptrdiff_t>(index));
			updateSignalConnections();
		}
		signalValueChanged.emitSignal();
		return true;
	}

	// Removes every element; announced once when there was any.
	void clear()
	{
		if (m_elements.empty())
			return;
		m_elements.clear();
		signalValueChanged.emitSignal();
	}

	// Connects every element whose change signal is not yet connected to this list.
	void updateSignalConnections()
	{
		for (T& element : m_elements)
			if (!element.signalParametersChanged.isConnectedTo(this))
				connectElement(element);
	}

private:
	void connectElement(T& element)
	{
		element.signalParametersChanged.connect(static_cast<const SignalReceiver*>(this), [this]() { signalValueChanged.emitSignal(); });
	}

	void disconnectElements()
	{
		for (T& element : m_elements)
			element.signalParametersChanged.disconnect(static_cast<const SignalReceiver*>(this));
	}

	std::vector<T> m_elements;
};

}
