// Typed container of one kind of a structure's content: an ordered map from key text to entry
// (KeyValueStoreEntry), bound to the owner's frame or detached (no frame).
//
// The store owns its values and announces every change of its entries:
// - signalEntryAdded(key, entry): an entry received its first value;
// - signalEntryRemoved(key, value): an entry left (take, clear, set with null, source of a move);
//   the key is already gone and the value still alive during the emission;
// - signalEntryChanged(key, value, entry): the replaced value, or the current value after a
//   modification or a frame change of a value store; the entry holds its new state.
// Silent are: an entry inserted empty by the non-const operator[], recomputed local poses, data
// objects carried along by the frame (they announce their own matrix change), and destruction.
// Entries without a value are never announced and never handed to a listener or a cloner.
//
// Keys order byte-wise; entries keep their address from insertion to removal. Listeners may read
// the emitting store but must not insert or remove its entries. Not thread-safe.
//
// The definitions are in KeyValueStore.tpp. KeyValueStore.cpp instantiates the eight content
// types of a structure; a further stored type (any value type without invalid values works with
// the primary KeyValueStoreTraits, given its TransformHelpers conversions) is instantiated with
// one line TALVENOR_INSTANTIATE_KEY_VALUE_STORE(Type) in a source file that includes the .tpp.
#pragma once

#include "model/KeyValueStoreEntry.h"

#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

namespace Talvenor {

template <class T>
class KeyValueStore
	: public Utils::NotCopyable
	, public SignalReceiver
{
public:
	using Traits = KeyValueStoreTraits<T>;
	using Entry = KeyValueStoreEntry<T>;
	using Value = typename Traits::Value;
	using Reference = typename Traits::Reference;
	using Map = std::map<std::string, Entry>;
	using iterator = typename Map::iterator;
	using const_iterator = typename Map::const_iterator;
	// Copies one value for clone(); returns T (an owning pointer for pointer stores).
	using Cloner = std::function<T(const Value&)>;

	// An empty store bound to the owner's frame; null makes it detached.
	explicit KeyValueStore(const Eigen::Matrix4d* ownerFrame = nullptr);
	~KeyValueStore() override;

	// Whether an entry, valid or not, is stored under the key.
	bool has(const std::string& key) const { return m_entries.find(key) != m_entries.end(); }
	// Whether every key is present, tested in argument order.
	template <class... Keys>
	bool hasAll(const Keys&... keys) const
	{
		return (has(std::string(keys)) && ...);
	}
	std::set<std::string> keys() const;
	std::size_t size() const { return m_entries.size(); }

	iterator begin() { return m_entries.begin(); }
	iterator end() { return m_entries.end(); }
	const_iterator begin() const { return m_entries.begin(); }
	const_iterator end() const { return m_entries.end(); }

	// The entry under the key, inserted empty (and silently) when missing.
	Entry& operator[](const std::string& key);
	// The entry under the key. A missing key is logged (level 4) and yields an empty entry that
	// belongs to no key and cannot be changed through this reference.
	const Entry& operator[](const std::string& key) const;

	// Stores the value through the entry's assignment and returns the entry; a null value removes
	// the key instead and returns null.
	Entry* set(const std::string& key, T value)
		requires KeyValueStoreTraits<T>::isPointer;

	// Removes the entry and hands its value to the caller. A missing key yields the empty value
	// (a null pointer, NaN vectors, the identity deformation) and changes nothing.
	T take(const std::string& key);
	// Removes every entry, in key order.
	void clear();

	// Replaces this store's entries by those of `other`, which ends empty and keeps its frame and
	// connections. Values keep their world pose; local poses refer to this store's frame.
	// Moving a store into itself changes nothing.
	KeyValueStore& operator=(KeyValueStore&& other);

	// A detached copy of every entry with its attributes, built in place; emits nothing. Values
	// are copied by the cloner when one is given, else by their copy constructors (image sets then
	// share their images). Entries without a value, and null results of the cloner, are skipped
	// (level 3, "Skipping null entry during clone: " + key).
	KeyValueStore clone(const Cloner& cloner = {}) const;

	// World values follow the local poses and the owner's frame (value stores announce each entry
	// with signalEntryChanged; data objects announce their own matrix change).
	void synchronizeWorld();
	// Local poses follow the world values and the owner's frame; emits nothing.
	void synchronizeLocal();

	const Eigen::Matrix4d* ownerFrame() const { return m_ownerFrame; }

	SignalImpl<false, const std::string&, Entry&> signalEntryAdded;
	SignalImpl<false, const std::string&, Reference> signalEntryRemoved;
	SignalImpl<false, const std::string&, Reference, Entry&> signalEntryChanged;

private:
	friend class KeyValueStoreEntry<T>;

	struct CloneOf
	{
		const KeyValueStore& source;
		const Cloner& cloner;
	};
	explicit KeyValueStore(CloneOf clone);

	// Places a valid entry built from the value and attributes under the key.
	Entry& insert(const std::string& key, T value, Properties attributes);
	// Takes an entry out: cuts its data-object subscription, moves value and attributes out and
	// erases it; `present` tells whether it had been announced and holds a value.
	struct Removed
	{
		std::string key;
		T value;
		Properties attributes;
		bool present;
	};
	Removed remove(iterator it);

	Map m_entries;
	const Eigen::Matrix4d* m_ownerFrame;
	// What the const operator[] yields for a missing key: empty, and in no map.
	Entry m_missing;
};

}
