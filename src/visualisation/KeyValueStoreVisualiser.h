// Mirrors one key-value store of a structure as GL objects: exactly one object per valid entry,
// created by the create function, shown in every view of the owner at creation, restyled by
// the update function, and taken out of the views and destroyed when its entry leaves.
//
// Stores of host data objects (meshes, point clouds, graphs) get a new object when an entry
// receives another object; the others restyle the existing object with the new value. The old
// object stays alive until the new one is shown and restyled.
//
// Entries without a valid value get no object; a restyle pass skips keys the store no longer
// holds and continues. The owner takes the objects out of its views before destroying the
// visualiser. GUI thread only.
//
// The definitions are in KeyValueStoreVisualiser.tpp, instantiated in KeyValueStoreVisualiser.cpp
// for the object kinds of a structure.
#pragma once

#include "model/KeyValueStore.h"
#include "visualisation/KeyValueStoreVisualiserParent.h"
#include "visualisation/KeyValueStoreVisualizerBase.h"

#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Talvenor {

class DataComponentList;
class Properties;

template <class T, class GlObj, class P>
class KeyValueStoreVisualiser
	: public SignalReceiver
	, public Utils::NotCopyable
	, public KeyValueStoreVisualizerBase<P>
{
public:
	using Store = KeyValueStore<T>;
	using Traits = KeyValueStoreTraits<T>;
	using V = typename Traits::Value;
	using Entry = typename Store::Entry;
	using CreateFunction = std::function<std::unique_ptr<GlObj>(const V&)>;
	using UpdateFunction = std::function<void(const std::string&, const V&, GlObj&, DataComponentList&,
		const std::set<std::string>&, const P&, const Properties&)>;
	using ObjectMap = std::map<std::string, std::unique_ptr<GlObj>>;

	// Whether a changed entry holding another object gets a new GL object.
	static constexpr bool recreatesOnChange = Traits::isDataObject;

	// Creates, shows and restyles one object per valid entry, in key order, then follows the
	// store. The create function must not be empty; the update function may be.
	KeyValueStoreVisualiser(const Store& store, KeyValueStoreVisualiserParent<P>& parent, const CreateFunction& create,
		const UpdateFunction& update);
	~KeyValueStoreVisualiser() override;

	void update(const std::string& key, DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses,
		const P& visualised) override;
	void updateAll(DataComponentList& dataComponents, const std::set<std::string>& pseudoClasses,
		const P& visualised) override;

	const ObjectMap& glObjects() const { return m_objects; }

private:
	static const V& valueOf(const T& value);
	static bool holdsValue(const Entry& entry);

	// Creates the object of a key that has none, shows it and restyles it.
	void add(const std::string& key, const Entry& entry);
	void onAdded(const std::string& key, Entry& entry);
	void onRemoved(const std::string& key);
	void onChanged(const std::string& key, const V& old, Entry& entry);
	void showInViews(GlObj* object);
	void hideInViews(const GlObj* object);

	ObjectMap m_objects;
	const Store& m_store;
	CreateFunction m_create;
	UpdateFunction m_update;
	KeyValueStoreVisualiserParent<P>& m_parent;
};

}
