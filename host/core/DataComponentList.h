// The ordered data components of one data object. It owns them and holds at most one component of
// each exact dynamic type when filled through add() and getOrCreate(). Copies are deep (clone).
//
// Configuration layout: one sub-block per component, named by its id. Reading creates the
// components it does not hold through the DataComponentFactory; blocks whose id has no creator
// are kept in an UnrestoredDataComponents component and written back unchanged.
//
// signalChanged is emitted when components are added, removed or replaced as a whole; changes
// of a component's values go through the component's own signals.
#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Signal.h"

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Talvenor {

class Properties;

class DataComponentList
{
public:
	DataComponentList() = default;
	DataComponentList(const DataComponentList& other);
	DataComponentList(DataComponentList&& other) noexcept;
	DataComponentList& operator=(const DataComponentList& other);
	DataComponentList& operator=(DataComponentList&& other) noexcept;
	~DataComponentList();

	int size() const { return static_cast<int>(m_components.size()); }
	bool empty() const { return m_components.empty(); }
	// Bounds-checked: null outside 0..size()-1.
	DataComponentBase* at(int index) const;
	std::vector<DataComponentBase*> all() const;

	// The first component whose dynamic type is exactly T, or null.
	template <class T>
	T* get() const
	{
		return static_cast<T*>(findExact(typeid(T)));
	}

	// The component of exact type T; a default-constructed one is added when there is none.
	template <class T>
	T& getOrCreate()
	{
		if (T* existing = get<T>())
			return *existing;
		return *add(std::make_unique<T>());
	}

	// Adds a component. When one of the same exact dynamic type is present, that one takes the
	// new one's values (assign) and is returned; the argument is then discarded. Null gives null.
	DataComponentBase* add(std::unique_ptr<DataComponentBase> component);

	template <class T>
	T* add(std::unique_ptr<T> component)
	{
		return dynamic_cast<T*>(add(std::unique_ptr<DataComponentBase>(std::move(component))));
	}

	// Adds a copy of the component (see add()).
	template <class T>
		requires std::is_base_of_v<DataComponentBase, T>
	T* add(const T& component)
	{
		return dynamic_cast<T*>(add(component.clone()));
	}

	// The first component with that id, or null.
	DataComponentBase* findById(const std::string& id) const;

	// Removes and destroys the component; false when it is not in the list.
	bool remove(const DataComponentBase* component);
	template <class T>
	bool remove()
	{
		return remove(get<T>());
	}
	// Takes the component out of the list; null when it is not in the list.
	std::unique_ptr<DataComponentBase> take(const DataComponentBase* component);
	void clear();

	void configure(const Properties* properties);
	void configuration(Properties* properties) const;

	// Makes this list a deep copy of the other: same component types, order and values.
	void assign(const DataComponentList& other);
	// Same number of components, pairwise of the same type and equal.
	bool equals(const DataComponentList& other) const;

	Signal<> signalChanged;

private:
	DataComponentBase* findExact(const std::type_info& type) const;
	void copyFrom(const DataComponentList& other);

	std::vector<std::unique_ptr<DataComponentBase>> m_components;
};

}
