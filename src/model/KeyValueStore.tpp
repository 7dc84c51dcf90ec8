// Definitions of KeyValueStore<T> and KeyValueStoreEntry<T>. Included only by the source files
// that instantiate them (TALVENOR_INSTANTIATE_KEY_VALUE_STORE); the conversions of the stored
// type (TransformHelpers::worldToLocal/localToWorld) must be declared before this file.
#pragma once

#include "model/KeyValueStore.h"
#include "model/TransformHelpers.h"

#include "host/core/Data.h"
#include "host/core/Log.h"

#include <optional>
#include <tuple>
#include <utility>

namespace Talvenor {

namespace KeyValueStoreDetail {
inline constexpr const char* logCategory = "AnatomyPlugin.KeyValueStore";
}

// --- Entry ------------------------------------------------------------------------------------

template <class T>
KeyValueStoreEntry<T>::KeyValueStoreEntry(std::tuple<T, Properties, Store&> content)
	: m_value(std::move(std::get<0>(content)))
	, m_attributes(std::move(std::get<1>(content)))
	, m_store(std::get<2>(content))
	, m_local(Traits::emptyLocal())
{
	deriveLocal();
	m_valid = true;
	subscribe();
}

template <class T>
KeyValueStoreEntry<T>::KeyValueStoreEntry(Store& store)
	: m_value(Traits::emptyValue())
	, m_store(store)
	, m_local(Traits::emptyLocal())
{
}

// An owned data object goes first; its signal then drops the connection to this entry.
template <class T>
KeyValueStoreEntry<T>::~KeyValueStoreEntry() = default;

template <class T>
bool KeyValueStoreEntry<T>::isSynchronized() const
{
	const std::optional<bool> synchronization = m_attributes.param<bool>("synchronization");
	return !synchronization || *synchronization;
}

template <class T>
void KeyValueStoreEntry<T>::deriveLocal()
{
	if (!Traits::holdsObject(m_value))
		return;
	if constexpr (Traits::isPointer)
		TransformHelpers::worldToLocal(*m_value, m_store.m_ownerFrame, m_local);
	else
		TransformHelpers::worldToLocal(m_value, m_store.m_ownerFrame, m_local);
}

template <class T>
void KeyValueStoreEntry<T>::subscribe()
{
	if constexpr (Traits::isDataObject)
		if (m_value)
			m_value->signalMatrixToWorldChanged.connect(this, [this](const Data*) { synchronizeLocal(); });
}

// The only connections an entry holds are to its data object's matrix signal.
template <class T>
void KeyValueStoreEntry<T>::unsubscribe()
{
	if constexpr (Traits::isDataObject)
		disconnectAllSignals();
}

template <class T>
void KeyValueStoreEntry<T>::synchronizeLocal()
{
	if (isSynchronized())
		deriveLocal();
}

template <class T>
void KeyValueStoreEntry<T>::synchronizeWorld(const std::string& key)
	requires(!KeyValueStoreTraits<T>::isDataObject)
{
	if (!isPresent())
		return;
	if (isSynchronized())
	{
		if constexpr (Traits::isPointer)
			TransformHelpers::localToWorld(m_local, m_store.m_ownerFrame, *m_value);
		else
			TransformHelpers::localToWorld(m_local, m_store.m_ownerFrame, m_value);
	}
	m_store.signalEntryChanged.emitSignal(key, Traits::reference(m_value), *this);
}

template <class T>
T KeyValueStoreEntry<T>::replace(T value)
{
	if (Traits::isInvalid(value))
	{
		Log::error(KeyValueStoreDetail::logCategory, "Attempting to insert invalid entry (nullptr/NaN) into KeyValueStore");
		return value;
	}
	unsubscribe();
	T previous = std::exchange(m_value, std::move(value));
	synchronizeLocal();
	subscribe();
	const bool wasValid = std::exchange(m_valid, true);

	if (!m_key)
	{
		Log::error(KeyValueStoreDetail::logCategory, "Entry that was not part of map tried to emit signal");
		return previous;
	}
	const std::string key = *m_key;
	if (!wasValid)
		m_store.signalEntryAdded.emitSignal(key, *this);
	else if (Traits::holdsObject(previous))
		m_store.signalEntryChanged.emitSignal(key, Traits::reference(previous), *this);
	else
		// An edit had left the entry without an object: there is no previous value to pass.
		m_store.signalEntryChanged.emitSignal(key, Traits::reference(m_value), *this);
	return previous;
}

template <class T>
bool KeyValueStoreEntry<T>::operator=(T value)
{
	if (Traits::isInvalid(value))
	{
		Log::error(KeyValueStoreDetail::logCategory, "Attempted to insert invalid entry (nullptr/NaN) into KeyValueStore!");
		return false;
	}
	// The returned previous value dies at the end of this statement, after the signal.
	replace(std::move(value));
	return true;
}

template <class T>
void KeyValueStoreEntry<T>::modify(const std::function<void()>& edit, bool synchronize)
{
	if (Traits::isInvalid(m_value))
	{
		Log::error(KeyValueStoreDetail::logCategory, "Attempting to modify invalid entry");
		return;
	}
	const void* object = nullptr;
	if constexpr (Traits::isDataObject)
		object = m_value.get();
	if (edit)
		edit();
	if (Traits::isInvalid(m_value))
		Log::error(KeyValueStoreDetail::logCategory, "Modification of entry resulted in invalid value");
	if constexpr (Traits::isDataObject)
	{
		// An edit that swapped the object moves the subscription to the new one.
		if (m_value.get() != object)
		{
			unsubscribe();
			subscribe();
		}
	}
	if (synchronize)
		synchronizeLocal();
	if (!m_key || !Traits::holdsObject(m_value))
		return;
	const std::string key = *m_key;
	m_store.signalEntryChanged.emitSignal(key, Traits::reference(m_value), *this);
}

template <class T>
void KeyValueStoreEntry<T>::modify(const std::function<void(Properties&)>& edit)
{
	modify(
		[&] {
			if (edit)
				edit(m_attributes);
		},
		false);
}

template <class T>
const Properties& KeyValueStoreEntry<T>::attributes() const
{
	if (Traits::isInvalid(m_value))
		Log::error(KeyValueStoreDetail::logCategory, "Invalid entry (nullptr/NaN) present in KeyValueStore");
	return m_attributes;
}

// --- Store ------------------------------------------------------------------------------------

template <class T>
KeyValueStore<T>::KeyValueStore(const Eigen::Matrix4d* ownerFrame)
	: m_ownerFrame(ownerFrame)
	, m_missing(*this)
{
}

template <class T>
KeyValueStore<T>::KeyValueStore(CloneOf clone)
	: KeyValueStore(nullptr)
{
	for (const auto& [key, entry] : clone.source.m_entries)
	{
		std::optional<T> value;
		if (entry.isPresent())
		{
			const Value& source = Traits::reference(entry.m_value);
			value.emplace(clone.cloner ? clone.cloner(source) : Traits::copy(source));
		}
		if (!value || !Traits::holdsObject(*value))
		{
			Log::warning(KeyValueStoreDetail::logCategory, "Skipping null entry during clone: " + key);
			continue;
		}
		insert(key, std::move(*value), entry.m_attributes);
	}
}

// Entries and values go without signals; then the signals, dropping their connections.
template <class T>
KeyValueStore<T>::~KeyValueStore() = default;

template <class T>
std::set<std::string> KeyValueStore<T>::keys() const
{
	std::set<std::string> result;
	for (const auto& element : m_entries)
		result.insert(result.end(), element.first);
	return result;
}

template <class T>
typename KeyValueStore<T>::Entry& KeyValueStore<T>::operator[](const std::string& key)
{
	auto [it, inserted] = m_entries.try_emplace(key, *this);
	if (inserted)
		it->second.m_key = &it->first;
	return it->second;
}

template <class T>
const typename KeyValueStore<T>::Entry& KeyValueStore<T>::operator[](const std::string& key) const
{
	const auto it = m_entries.find(key);
	if (it != m_entries.end())
		return it->second;
	Log::error(KeyValueStoreDetail::logCategory, "Attempted to access missing element with key " + key);
	return m_missing;
}

template <class T>
typename KeyValueStore<T>::Entry* KeyValueStore<T>::set(const std::string& key, T value)
	requires KeyValueStoreTraits<T>::isPointer
{
	// The constraint already excludes other types; the guard keeps compilers that instantiate
	// constrained members explicitly from compiling the body for them.
	if constexpr (KeyValueStoreTraits<T>::isPointer)
	{
		if (!value)
		{
			take(key);
			return nullptr;
		}
		Entry& entry = (*this)[key];
		entry = std::move(value);
		return &entry;
	}
	else
		return nullptr;
}

template <class T>
typename KeyValueStore<T>::Entry& KeyValueStore<T>::insert(const std::string& key, T value, Properties attributes)
{
	auto [it, inserted] = m_entries.try_emplace(key, std::tuple<T, Properties, KeyValueStore&>(std::move(value), std::move(attributes), *this));
	it->second.m_key = &it->first;
	return it->second;
}

template <class T>
typename KeyValueStore<T>::Removed KeyValueStore<T>::remove(iterator it)
{
	Entry& entry = it->second;
	const bool present = entry.isPresent();
	entry.unsubscribe();
	Removed removed{it->first, std::move(entry.m_value), std::move(entry.m_attributes), present};
	entry.m_valid = false;
	entry.m_key = nullptr;
	m_entries.erase(it);
	return removed;
}

template <class T>
T KeyValueStore<T>::take(const std::string& key)
{
	const auto it = m_entries.find(key);
	if (it == m_entries.end())
		return Traits::emptyValue();
	Removed removed = remove(it);
	if (removed.present)
		signalEntryRemoved.emitSignal(removed.key, Traits::reference(removed.value));
	return std::move(removed.value);
}

template <class T>
void KeyValueStore<T>::clear()
{
	while (!m_entries.empty())
	{
		// The value dies at the end of each round, after its signal.
		Removed removed = remove(m_entries.begin());
		if (removed.present)
			signalEntryRemoved.emitSignal(removed.key, Traits::reference(removed.value));
	}
}

template <class T>
KeyValueStore<T>& KeyValueStore<T>::operator=(KeyValueStore&& other)
{
	if (&other == this)
		return *this;
	clear();
	while (!other.m_entries.empty())
	{
		Removed removed = other.remove(other.m_entries.begin());
		if (!removed.present)
		{
			Log::error(KeyValueStoreDetail::logCategory, "Trying to copy invalid entry " + removed.key + " to new KeyValueStore");
			continue;
		}
		other.signalEntryRemoved.emitSignal(removed.key, Traits::reference(removed.value));
		Entry& entry = insert(removed.key, std::move(removed.value), std::move(removed.attributes));
		signalEntryAdded.emitSignal(removed.key, entry);
	}
	synchronizeLocal();
	return *this;
}

template <class T>
KeyValueStore<T> KeyValueStore<T>::clone(const Cloner& cloner) const
{
	return KeyValueStore(CloneOf{*this, cloner});
}

template <class T>
void KeyValueStore<T>::synchronizeWorld()
{
	for (auto& [key, entry] : m_entries)
	{
		if (!entry.isPresent())
			continue;
		if constexpr (Traits::isDataObject)
		{
			if (!entry.isSynchronized())
				continue;
			// The object's matrix signal makes the entry re-derive its pose from the product;
			// keeping the pose it had avoids rounding drift over repeated moves.
			const Eigen::Matrix4d local = entry.m_local;
			TransformHelpers::localToWorld(local, m_ownerFrame, *entry.m_value);
			entry.m_local = local;
		}
		else
			entry.synchronizeWorld(key);
	}
}

template <class T>
void KeyValueStore<T>::synchronizeLocal()
{
	for (auto& element : m_entries)
		if (element.second.isPresent())
			element.second.synchronizeLocal();
}

}

// Explicit instantiation of the store and its entry for one stored type; at namespace scope.
#define TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Type)       \
	template class ::Talvenor::KeyValueStoreEntry<Type>; \
	template class ::Talvenor::KeyValueStore<Type>;
