// One entry of a KeyValueStore<T>: a value in world coordinates, its free attributes, the same
// value in the owner's frame ("local") and whether a value was ever assigned (the valid flag).
//
// Entries live inside their store's map from insertion to removal and are neither copied nor
// moved. They are changed only through replace(), operator= and modify(), each of which announces
// the change through the store's signals; the value accessor changes silently. Host data objects
// (meshes, point clouds, graphs, image sets) keep their own world matrix; their entry follows the
// object's matrix-changed signal and keeps its pose in the frame. The attribute "synchronization"
// set to false detaches the entry from the frame: local pose and world value are then left alone.
//
// Refusals are logged at level 4 in "AnatomyPlugin.KeyValueStore" and change nothing: null
// pointers and 3-vectors with a NaN component are invalid values; 4-vectors, deformations and the
// other value types are always accepted. No signal ever passes a reference to a missing object.
#pragma once

#include "model/AnatomicalStructureDeformation.h"
#include "model/ScaledIso3.h"

#include "host/core/Properties.h"
#include "host/core/Signal.h"
#include "host/core/Utils.h"
#include "host/geometry/Spline.h"

#include <Eigen/Core>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

namespace Talvenor {

class Graph;
class Mesh;
class PointCloud;
class SharedImageSet;

template <class T>
class KeyValueStore;

// Host data objects: held by pointer, placed in the world by their own matrix.
template <class U>
inline constexpr bool isStoredDataObject = false;
template <>
inline constexpr bool isStoredDataObject<Mesh> = true;
template <>
inline constexpr bool isStoredDataObject<PointCloud> = true;
template <>
inline constexpr bool isStoredDataObject<Graph> = true;
template <>
inline constexpr bool isStoredDataObject<SharedImageSet> = true;

// What a store needs to know of its stored type T. This primary template serves value types
// without invalid values, whose empty entry holds a default-constructed T.
template <class T>
struct KeyValueStoreTraits
{
	using Value = T;             // the held object
	using Local = T;             // the value in the owner's frame
	using Reference = const T&;  // how the signals pass the value
	static constexpr bool isPointer = false;
	static constexpr bool isDataObject = false;

	static bool isInvalid(const T&) { return false; }
	static T emptyValue() { return T(); }
	static Local emptyLocal() { return T(); }
	static T copy(const T& value) { return value; }
	static bool holdsObject(const T&) { return true; }
	static Reference reference(const T& value) { return value; }
};

// Vectors of an empty entry hold NaN, so an empty keypoint entry is refused like a null pointer.
template <class V>
struct KeyValueStoreVectorTraits
{
	using Value = V;
	using Local = V;
	using Reference = const V&;
	static constexpr bool isPointer = false;
	static constexpr bool isDataObject = false;

	static V emptyValue() { return V::Constant(std::numeric_limits<double>::quiet_NaN()); }
	static Local emptyLocal() { return emptyValue(); }
	static V copy(const V& value) { return value; }
	static bool holdsObject(const V&) { return true; }
	static Reference reference(const V& value) { return value; }
};

template <>
struct KeyValueStoreTraits<Eigen::Vector3d> : KeyValueStoreVectorTraits<Eigen::Vector3d>
{
	static bool isInvalid(const Eigen::Vector3d& value) { return value.hasNaN(); }
};

template <>
struct KeyValueStoreTraits<Eigen::Vector4d> : KeyValueStoreVectorTraits<Eigen::Vector4d>
{
	static bool isInvalid(const Eigen::Vector4d&) { return false; }
};

// An empty deformation entry holds the identity deformation (identity without a centre).
template <>
struct KeyValueStoreTraits<AnatomicalStructureDeformation>
{
	using Value = AnatomicalStructureDeformation;
	using Local = AnatomicalStructureDeformation;
	using Reference = const AnatomicalStructureDeformation&;
	static constexpr bool isPointer = false;
	static constexpr bool isDataObject = false;

	static bool isInvalid(const Value&) { return false; }
	static Value emptyValue() { return Value(ScaledIso3(std::nullopt)); }
	static Local emptyLocal() { return emptyValue(); }
	static Value copy(const Value& value) { return value; }
	static bool holdsObject(const Value&) { return true; }
	static Reference reference(const Value& value) { return value; }
};

// Owned objects: a null pointer is the invalid value. Host data objects keep a 4x4 pose in the
// frame and are passed to listeners by non-const reference; splines keep a local copy.
template <class U>
struct KeyValueStoreTraits<std::unique_ptr<U>>
{
	using Value = U;
	static constexpr bool isPointer = true;
	static constexpr bool isDataObject = isStoredDataObject<U>;
	using Local = std::conditional_t<isDataObject, Eigen::Matrix4d, U>;
	using Reference = std::conditional_t<isDataObject, U&, const U&>;

	static bool isInvalid(const std::unique_ptr<U>& value) { return !value; }
	static std::unique_ptr<U> emptyValue() { return nullptr; }
	static Local emptyLocal()
	{
		if constexpr (isDataObject)
			return Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN());
		else
			return U();
	}
	static std::unique_ptr<U> copy(const U& value) { return std::make_unique<U>(value); }
	static bool holdsObject(const std::unique_ptr<U>& value) { return value != nullptr; }
	static Reference reference(const std::unique_ptr<U>& value) { return *value; }
};

template <class T>
class KeyValueStoreEntry
	: public Utils::NotCopyable
	, public SignalReceiver
{
public:
	using Traits = KeyValueStoreTraits<T>;
	using Local = typename Traits::Local;
	using Store = KeyValueStore<T>;

	// A valid entry holding the value (which must be valid for T) with the attributes; its local
	// form is derived once, whatever "synchronization" says. Emits nothing.
	explicit KeyValueStoreEntry(std::tuple<T, Properties, Store&> content);
	// An empty entry (valid flag false, empty attributes). Emits nothing.
	explicit KeyValueStoreEntry(Store& store);
	~KeyValueStoreEntry() override;

	// Swaps in a new value and returns the previous one (for an empty entry its empty value).
	// Emits signalEntryAdded on the first value, otherwise signalEntryChanged with the previous
	// value. An invalid value is refused and handed back.
	T replace(T value);
	// replace() and destroy the previous value after the signal; false when refused.
	bool operator=(T value);

	// Runs an in-place edit of the value or attributes, re-derives local when asked, and emits
	// signalEntryChanged with the current value, whether or not anything changed. Refused when
	// the current value is invalid. An edit that leaves no object behind is logged and announced
	// to nobody (there is nothing to pass).
	void modify(const std::function<void()>& edit, bool synchronize);
	// The same for an edit of the attributes, without re-deriving local.
	void modify(const std::function<void(Properties&)>& edit);

	// The attributes; an invalid current value is reported (the attributes are returned anyway).
	const Properties& attributes() const;

	// local from the world value and the owner's frame, unless "synchronization" is false.
	void synchronizeLocal();
	// The world value from local and the owner's frame, unless "synchronization" is false; then
	// signalEntryChanged under the given key with the current value in either case. Not for host
	// data objects, whose store sets their matrix. An entry without a value is passed over.
	void synchronizeWorld(const std::string& key)
		requires(!KeyValueStoreTraits<T>::isDataObject);

	T& value() { return m_value; }
	const T& value() const { return m_value; }
	const Local& local() const { return m_local; }
	bool isValid() const { return m_valid; }

private:
	friend class KeyValueStore<T>;

	// Whether the entry was announced and still holds an object to pass to listeners.
	bool isPresent() const { return m_valid && Traits::holdsObject(m_value); }
	bool isSynchronized() const;
	void deriveLocal();
	void subscribe();
	void unsubscribe();

	T m_value;
	Properties m_attributes;
	Store& m_store;
	Local m_local;
	bool m_valid = false;
	// Key of the map element that holds this entry; null while the entry is outside the map.
	const std::string* m_key = nullptr;
};

}
