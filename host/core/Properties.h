// Configuration blocks of the host.
//
// A Properties block has a name, an ordered list of named parameters and named sub-blocks.
// Several sub-blocks may share a name; walking all sub-blocks (subProperties()) visits them in
// ascending name order, and sub-blocks of one name in the order they were added.
//
// Every parameter holds a typed value as its value kind plus its exact text form. The text form
// is the value's one canonical spelling: numbers in the shortest form that reads back to the same
// bits, so a value written with a type reads back unchanged with that type. Reading with another
// type goes through the text: "0.5 0.5 0.5" reads as a 3-vector or as a list of three doubles,
// "1 0 0 1" as a 4-vector, "true"/"false"/"1"/"0" as a bool. A read that does not fit leaves the
// output unchanged and reports false.
//
// Text forms: bool "true"/"false"; integers in decimal; numbers in the shortest round-trip form
// ("0.1", "1e-300", "-0", "nan", "inf"); vectors, matrices (row-major) and number lists as their
// numbers separated by single blanks (blanks, tabs, line breaks and commas all separate when
// reading); text lists as their elements joined by "," with "\" escaping "\" and ",", plus a
// closing "," when the last element is empty (so [""] is "," and [] is "").
//
// Other types are stored as text through PropertyValueTraits<T>, which any library may specialise
// for its own types; enumerations are stored as int.
//
// Reads accept a path: "a/b/name" names the parameter "name" of the first sub-block "b" of the
// first sub-block "a". A parameter whose name itself holds "/" is found first. Writes always use
// the name as given.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Talvenor {

namespace PropertiesDetail {

// An editor attribute: (name, text).
using Attribute = std::pair<std::string, std::string>;

// Editor hint code of a parameter. Its meaning belongs to the property editor; a block stores any
// code it is given and gives it back unchanged.
enum ParamType : int
{
	Unspecified = 0
};

// What a parameter's text stands for. Text is used for texts and for types outside this list.
enum class ValueKind : unsigned char
{
	Text,
	Bool,
	Int,
	Int64,
	UInt64,
	Float,
	Double,
	Vec2d,
	Vec3d,
	Vec4d,
	Vec4f,
	Mat3d,
	Mat4d,
	TextList,
	IntList,
	DoubleList,
	Vec3dList,
	Vec4dList
};

struct Value
{
	ValueKind kind = ValueKind::Text;
	std::string text;

	bool operator==(const Value&) const = default;
};

struct Param
{
	std::string name;
	Value value;
	std::optional<Value> defaultValue;
	ParamType type = Unspecified;
	std::vector<Attribute> attributes;

	bool operator==(const Param&) const = default;
};

}

// Text conversion of a parameter type. Specialise it for a type of your own:
//   static std::string toText(const T& value);
//   static bool fromText(const std::string& text, T& out);   // false leaves `out` to be discarded
// A specialisation may also give `static constexpr PropertiesDetail::ValueKind kind`.
template <class T>
struct PropertyValueTraits;

#define TALVENOR_PROPERTY_TRAITS(Type, Kind)                                        \
	template <>                                                                     \
	struct PropertyValueTraits<Type>                                                \
	{                                                                               \
		static constexpr PropertiesDetail::ValueKind kind = PropertiesDetail::ValueKind::Kind; \
		static std::string toText(const Type& value);                               \
		static bool fromText(const std::string& text, Type& out);                   \
	};

TALVENOR_PROPERTY_TRAITS(std::string, Text)
TALVENOR_PROPERTY_TRAITS(bool, Bool)
TALVENOR_PROPERTY_TRAITS(int, Int)
TALVENOR_PROPERTY_TRAITS(long, Int64)
TALVENOR_PROPERTY_TRAITS(unsigned long, UInt64)
TALVENOR_PROPERTY_TRAITS(float, Float)
TALVENOR_PROPERTY_TRAITS(double, Double)
TALVENOR_PROPERTY_TRAITS(Eigen::Vector2d, Vec2d)
TALVENOR_PROPERTY_TRAITS(Eigen::Vector3d, Vec3d)
TALVENOR_PROPERTY_TRAITS(Eigen::Vector4d, Vec4d)
TALVENOR_PROPERTY_TRAITS(Eigen::Vector4f, Vec4f)
TALVENOR_PROPERTY_TRAITS(Eigen::Matrix3d, Mat3d)
TALVENOR_PROPERTY_TRAITS(Eigen::Matrix4d, Mat4d)
TALVENOR_PROPERTY_TRAITS(std::vector<std::string>, TextList)
TALVENOR_PROPERTY_TRAITS(std::vector<int>, IntList)
TALVENOR_PROPERTY_TRAITS(std::vector<double>, DoubleList)
TALVENOR_PROPERTY_TRAITS(std::vector<Eigen::Vector3d>, Vec3dList)
TALVENOR_PROPERTY_TRAITS(std::vector<Eigen::Vector4d>, Vec4dList)

#undef TALVENOR_PROPERTY_TRAITS

namespace PropertiesDetail {

template <class T>
constexpr ValueKind kindOf()
{
	if constexpr (requires { PropertyValueTraits<T>::kind; })
		return PropertyValueTraits<T>::kind;
	else
		return ValueKind::Text;
}

template <class T>
Value makeValue(const T& value)
{
	return Value{kindOf<T>(), PropertyValueTraits<T>::toText(value)};
}

}

class Properties
{
public:
	// Option bit of copyFrom: also copy the sub-blocks.
	static constexpr int CopySubProperties = 1;

	Properties();
	explicit Properties(std::string name);
	Properties(const Properties& other);
	Properties(Properties&& other) noexcept;
	Properties& operator=(const Properties& other);
	Properties& operator=(Properties&& other) noexcept;
	~Properties();

	const std::string& name() const { return m_name; }
	void setName(std::string name) { m_name = std::move(name); }

	// No parameters and no sub-blocks (name and block attributes do not count).
	bool empty() const;

	// Deep comparison: name, block attributes, parameters in order (values, defaults, type codes,
	// attributes) and sub-blocks in walking order.
	bool operator==(const Properties& other) const;

	// --- Parameters ---------------------------------------------------------------------------

	// Creates or replaces a parameter. Replacing keeps its position, type code and attributes;
	// the two-argument form also keeps a recorded default.
	template <class T>
	void setParam(const std::string& name, const T& value);
	template <class T>
	void setParam(const std::string& name, const T& value, const T& defaultValue);
	void setParam(const std::string& name, const char* value);
	void setParam(const std::string& name, const char* value, const char* defaultValue);
	void setParamValue(const std::string& name, PropertiesDetail::Value value);
	void setParamValue(const std::string& name, PropertiesDetail::Value value, PropertiesDetail::Value defaultValue);

	// True when the parameter exists and reads as T; otherwise false and `out` unchanged.
	template <class T>
	bool param(std::string_view name, T& out) const;
	// The value read as T, or nothing; with T = std::string the stored text.
	template <class T>
	std::optional<T> param(std::string_view name) const;
	// The recorded default read as T; false when there is none or it does not read as T.
	template <class T>
	bool paramDefault(std::string_view name, T& out) const;

	// Appends the parameters in their order without looking for existing ones of the same names:
	// for building a block from names the caller already knows to be distinct and new here (a
	// repeated name would leave the later parameter unreachable by name).
	void appendDistinctParams(std::vector<PropertiesDetail::Param> params);
	// Takes the parameter over unless this block has one of its name already; false then, with
	// the block and the parameter left as they were. For readers that refuse a name given twice.
	bool appendNewParam(PropertiesDetail::Param&& param);

	bool hasParam(std::string_view name) const;
	bool removeParam(const std::string& name);
	void clearParamsOnly();
	std::vector<std::string> paramNames() const;
	const std::vector<PropertiesDetail::Param>& params() const { return m_params; }
	// The parameter itself (path-aware), or null.
	const PropertiesDetail::Param* findParam(std::string_view name) const;

	// Editor hints of one parameter; the setters return false when there is no such parameter.
	bool setParamType(const std::string& name, int type);
	PropertiesDetail::ParamType paramType(std::string_view name) const;
	bool setParamAttributes(const std::string& name, std::vector<PropertiesDetail::Attribute> attributes);
	std::vector<PropertiesDetail::Attribute> paramAttributes(std::string_view name) const;

	// Editor hints of the block itself.
	void setAttributes(std::vector<PropertiesDetail::Attribute> attributes) { m_attributes = std::move(attributes); }
	const std::vector<PropertiesDetail::Attribute>& attributes() const { return m_attributes; }

	// --- Sub-blocks ---------------------------------------------------------------------------

	// Appends a new empty sub-block and returns it; this block owns it.
	Properties* addSubProperties(const std::string& name);
	// Adopts a block under its own name; null gives null.
	Properties* addSubProperties(std::unique_ptr<Properties> block);
	// The first sub-block of that name; with create, a new one is appended when there is none.
	Properties* subProperties(const std::string& name, bool create = false);
	const Properties* subProperties(const std::string& name) const;
	// All sub-blocks in walking order: ascending names, then order of addition.
	std::vector<Properties*> subProperties();
	std::vector<const Properties*> subProperties() const;
	// All sub-blocks of a name, in order of addition.
	std::vector<Properties*> subPropertiesAll(const std::string& name);
	std::vector<const Properties*> subPropertiesAll(const std::string& name) const;
	// Deletes a direct sub-block; false when it is not one.
	bool deleteSubProperty(Properties* block);
	// Deletes every sub-block of that name; returns how many went.
	std::size_t removeSubProperties(const std::string& name);
	std::size_t numSubProperties() const { return m_subProperties.size(); }

	// Copies the parameters of `source` whose names pass `filter` (all without a filter), whole
	// (value, default, type code, attributes), replacing those of the same name in place and
	// appending the others. Parameters absent from the source stay. Sub-blocks are copied only
	// with the option CopySubProperties: then each source sub-block name that passes the filter
	// replaces all sub-blocks of that name here by copies of the source's. Name and block
	// attributes are never copied.
	void copyFrom(const Properties& source, int options = 0, const std::function<bool(const std::string&)>& filter = {});

private:
	// An entry of the name index: the position of a parameter plus one (0 marks a free entry)
	// and the high bits of the hash of its name, so that most probes need not read the name.
	struct IndexEntry
	{
		std::uint32_t position = 0;
		std::uint32_t hash = 0;
	};

	PropertiesDetail::Param* findOwnParam(std::string_view name);
	const PropertiesDetail::Param* findOwnParam(std::string_view name) const;
	PropertiesDetail::Param& paramSlot(const std::string& name);
	// The first sub-block of the name, or null.
	const Properties* firstSubProperties(std::string_view name) const;
	void indexParams();
	void indexAppended();

	std::string m_name;
	std::vector<PropertiesDetail::Param> m_params;
	// The position of the first parameter of each name, in an open-addressing table of a power
	// of two entries, kept only while the block has more parameters than a walk over them finds
	// quickly (empty otherwise): most blocks hold a few dozen at most and are built and read a
	// few times, where hashing every name would cost more than the walk it saves.
	std::vector<IndexEntry> m_paramIndex;
	std::vector<std::unique_ptr<Properties>> m_subProperties;  // order of addition
	std::vector<PropertiesDetail::Attribute> m_attributes;
};

template <class T>
void Properties::setParam(const std::string& name, const T& value)
{
	if constexpr (std::is_enum_v<T>)
		setParam(name, static_cast<int>(value));
	else
		setParamValue(name, PropertiesDetail::makeValue(value));
}

template <class T>
void Properties::setParam(const std::string& name, const T& value, const T& defaultValue)
{
	if constexpr (std::is_enum_v<T>)
		setParam(name, static_cast<int>(value), static_cast<int>(defaultValue));
	else
		setParamValue(name, PropertiesDetail::makeValue(value), PropertiesDetail::makeValue(defaultValue));
}

template <class T>
bool Properties::param(std::string_view name, T& out) const
{
	if constexpr (std::is_enum_v<T>)
	{
		int v = 0;
		if (!param(name, v))
			return false;
		out = static_cast<T>(v);
		return true;
	}
	else
	{
		const PropertiesDetail::Param* p = findParam(name);
		if (!p)
			return false;
		if constexpr (std::is_same_v<T, std::string>)
		{
			out = p->value.text;
			return true;
		}
		else
		{
			T v{};
			if (!PropertyValueTraits<T>::fromText(p->value.text, v))
				return false;
			out = std::move(v);
			return true;
		}
	}
}

template <class T>
std::optional<T> Properties::param(std::string_view name) const
{
	T v{};
	if (!param(name, v))
		return std::nullopt;
	return v;
}

template <class T>
bool Properties::paramDefault(std::string_view name, T& out) const
{
	const PropertiesDetail::Param* p = findParam(name);
	if (!p || !p->defaultValue)
		return false;
	if constexpr (std::is_enum_v<T>)
	{
		int v = 0;
		if (!PropertyValueTraits<int>::fromText(p->defaultValue->text, v))
			return false;
		out = static_cast<T>(v);
	}
	else
	{
		T v{};
		if (!PropertyValueTraits<T>::fromText(p->defaultValue->text, v))
			return false;
		out = std::move(v);
	}
	return true;
}

}
