#pragma once

#include "visualisation/KeyValueStoreVisualiser.h"

#include "host/gl/GlView.h"

namespace Talvenor {

template <class T, class GlObj, class P>
KeyValueStoreVisualiser<T, GlObj, P>::KeyValueStoreVisualiser(const Store& store,
	KeyValueStoreVisualiserParent<P>& parent, const CreateFunction& create, const UpdateFunction& update)
	: m_store(store)
	, m_create(create)
	, m_update(update)
	, m_parent(parent)
{
	for (const auto& [key, entry] : m_store)
		if (holdsValue(entry))
			add(key, entry);
	m_store.signalEntryAdded.connect(this, [this](const std::string& key, Entry& entry) { onAdded(key, entry); });
	m_store.signalEntryRemoved.connect(this, [this](const std::string& key, typename Traits::Reference) { onRemoved(key); });
	m_store.signalEntryChanged.connect(this, [this](const std::string& key, typename Traits::Reference old, Entry& entry) {
		onChanged(key, old, entry);
	});
}

template <class T, class GlObj, class P>
KeyValueStoreVisualiser<T, GlObj, P>::~KeyValueStoreVisualiser()
{
	// Functions first, then the objects (the owner has taken them out of its views); the
	// receiver base ends the store connections last.
	m_update = nullptr;
	m_create = nullptr;
	m_objects.clear();
}

template <class T, class GlObj, class P>
const typename KeyValueStoreVisualiser<T, GlObj, P>::V& KeyValueStoreVisualiser<T, GlObj, P>::valueOf(const T& value)
{
	if constexpr (Traits::isPointer)
		return *value;
	else
		return value;
}

template <class T, class GlObj, class P>
bool KeyValueStoreVisualiser<T, GlObj, P>::holdsValue(const Entry& entry)
{
	return entry.isValid() && !Traits::isInvalid(entry.value());
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::add(const std::string& key, const Entry& entry)
{
	auto [it, inserted] = m_objects.emplace(key, m_create(valueOf(entry.value())));
	(void)inserted;  // a key that already has an object keeps it; the new one goes at once
	showInViews(it->second.get());
	m_parent.update(*this, key);
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::onAdded(const std::string& key, Entry& entry)
{
	if (holdsValue(entry))
		add(key, entry);
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::onRemoved(const std::string& key)
{
	auto it = m_objects.find(key);
	if (it == m_objects.end())
		return;
	std::unique_ptr<GlObj> object = std::move(it->second);
	m_objects.erase(it);
	hideInViews(object.get());
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::onChanged(const std::string& key, const V& old, Entry& entry)
{
	if (!holdsValue(entry))
		return;
	auto it = m_objects.find(key);
	// A change for a key we never saw (it was empty at construction) is an addition.
	if (it == m_objects.end())
	{
		add(key, entry);
		return;
	}
	if constexpr (recreatesOnChange)
	{
		if (&old != &valueOf(entry.value()))
		{
			std::unique_ptr<GlObj> previous = std::move(it->second);
			m_objects.erase(it);
			hideInViews(previous.get());
			add(key, entry);
			return;  // the previous object goes only now
		}
	}
	m_parent.update(*this, key);
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::update(const std::string& key, DataComponentList& dataComponents,
	const std::set<std::string>& pseudoClasses, const P& visualised)
{
	auto it = m_objects.find(key);
	if (it == m_objects.end())
		return;
	if (!m_update || !m_store.has(key))
		return;
	const Entry& entry = m_store[key];
	if (!holdsValue(entry))
		return;
	m_update(key, valueOf(entry.value()), *it->second, dataComponents, pseudoClasses, visualised, entry.attributes());
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::updateAll(DataComponentList& dataComponents,
	const std::set<std::string>& pseudoClasses, const P& visualised)
{
	if (!m_update)
		return;
	// Both maps are in key order: walk them together, skipping keys the store no longer holds.
	auto entry = m_store.begin();
	for (auto& [key, object] : m_objects)
	{
		while (entry != m_store.end() && entry->first < key)
			++entry;
		if (entry == m_store.end())
			break;
		if (entry->first != key || !holdsValue(entry->second))
			continue;
		m_update(key, valueOf(entry->second.value()), *object, dataComponents, pseudoClasses, visualised,
			entry->second.attributes());
	}
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::showInViews(GlObj* object)
{
	for (GlView* view : m_parent.views())
		view->addObject(object);
}

template <class T, class GlObj, class P>
void KeyValueStoreVisualiser<T, GlObj, P>::hideInViews(const GlObj* object)
{
	for (GlView* view : m_parent.views())
		view->removeObject(object);
}

}
