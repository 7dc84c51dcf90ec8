// Data components: typed, configurable attachments of a data object (display options, label
// tables, ...), kept in the object's DataComponentList and restored by id through the
// DataComponentFactory.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Talvenor {

class DataComponentBase : public Configurable
{
public:
	~DataComponentBase() override;

	// The id under which the component is stored and restored.
	virtual std::string id() const = 0;
	virtual std::unique_ptr<DataComponentBase> clone() const = 0;
	// Takes the values of another component of the same type; false (and no change) otherwise.
	virtual bool assign(const DataComponentBase& other) = 0;
	virtual bool equals(const DataComponentBase& other) const = 0;
};

// Gives a component T its clone, assign and equals: by T's copy constructor, copy assignment and
// operator== where T has them, otherwise through T's configuration.
template <class T>
class DataComponent : public DataComponentBase
{
public:
	// A class derived from T must override clone(); otherwise its copy would be a sliced T, so
	// nothing is copied (logged, level 4, "Core.DataComponent").
	std::unique_ptr<DataComponentBase> clone() const override
	{
		if (typeid(*this) != typeid(T))
		{
			Log::error("Core.DataComponent", "Data component '" + this->id() + "' cannot be copied as its base type");
			return nullptr;
		}
		const T& self = static_cast<const T&>(*this);
		if constexpr (std::is_copy_constructible_v<T>)
			return std::make_unique<T>(self);
		else
		{
			auto copy = std::make_unique<T>();
			copy->assign(self);
			return copy;
		}
	}

	bool assign(const DataComponentBase& other) override
	{
		if (&other == this)
			return true;
		const T* source = dynamic_cast<const T*>(&other);
		if (!source)
		{
			Log::error("Core.DataComponent", "Cannot assign data component '" + other.id() + "' to '" + this->id() + "'");
			return false;
		}
		if constexpr (std::is_copy_assignable_v<T>)
			static_cast<T&>(*this) = *source;
		else
		{
			Properties values;
			source->configuration(&values);
			this->configure(&values);
		}
		return true;
	}

	bool equals(const DataComponentBase& other) const override
	{
		const T* o = dynamic_cast<const T*>(&other);
		if (!o)
			return false;
		if constexpr (std::equality_comparable<T>)
			return static_cast<const T&>(*this) == *o;
		else
		{
			Properties mine, theirs;
			this->configuration(&mine);
			o->configuration(&theirs);
			return mine == theirs;
		}
	}
};

// Keeps, as ordered (name, block) pairs, the components of a loaded object that could not be
// restored (no creator registered under their id). Its configuration writes each pair as a
// sub-block of the pair's name, so that the components survive a load and a save unchanged.
class UnrestoredDataComponents : public DataComponent<UnrestoredDataComponents>
{
public:
	using Entry = std::pair<std::string, Properties>;

	std::string id() const override { return "UnrestoredDataComponents"; }

	const std::vector<Entry>& entries() const { return m_entries; }
	std::vector<Entry>& entries() { return m_entries; }
	// Replaces the block of the first pair of that name, or appends a pair.
	void set(const std::string& name, const Properties& block);
	// The block of the first pair of that name, or null.
	const Properties* find(const std::string& name) const;
	// Removes the first pair of that name.
	bool remove(const std::string& name);

	// Replaces the pairs by every sub-block of the block, in walking order; null changes nothing.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const UnrestoredDataComponents& other) const { return m_entries == other.m_entries; }

private:
	std::vector<Entry> m_entries;
};

}
