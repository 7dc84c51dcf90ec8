// Named, persisted values registered with a Configurable.
//
// ParameterBase carries what every parameter has: the persisted name, former (deprecated) names,
// an editor label, editor attributes kept in key order, an editor type code, the flag that has
// configuration() record the default beside the value, the change signal and the owner.
// Parameter<T> holds a value and a default of T. Enumerations are stored as int, std::optional<U>
// as U when set (an unset optional is not written, and reading leaves it unchanged when nothing
// is stored); other types through Properties::setParam/param.
#pragma once

#include "host/core/Configurable.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Talvenor {

class ParameterBase
{
public:
	// Registers with `owner` when it is given.
	ParameterBase(std::string name, Configurable* owner);
	// Copies name, former names, label, attributes, type code and default flag; see Configurable
	// for how a copy finds its owner. The change signal starts without connections.
	ParameterBase(const ParameterBase& other);
	ParameterBase(ParameterBase&& other) noexcept;
	// Takes label, attributes, type code and default flag; name, former names, owner and
	// connections stay.
	ParameterBase& operator=(const ParameterBase& other);
	ParameterBase& operator=(ParameterBase&& other) noexcept;
	// Unregisters from the owner.
	virtual ~ParameterBase();

	// Reads the value stored under name() (or a former name) in the block; a null block or a
	// missing entry leaves the value unchanged.
	virtual void configure(const Properties* properties) = 0;
	// Writes the value under name(), with its default when recordDefault(), then the type code
	// (when not 0) and the attributes in key order.
	virtual void configuration(Properties* properties) const = 0;
	virtual const std::string& name() const { return m_name; }
	// Returns to the default value.
	virtual void reset() = 0;

	// Whether configure() would take `text` as the value: it must read as the parameter's type
	// (a bool as "true", "false", "1" or "0" in any case; numbers whole), and an enumeration's
	// number must be one of the choices its "values" attribute lists, when it lists any. Every
	// number of it (each component of a vector or matrix) must be finite and lie within the
	// "min" and "max" attributes, when given; with the attribute "minExclusive" = "true" the
	// "min" bound itself is refused too (a positive number: "min" "0", "minExclusive" "true"). Lets a caller refuse a typed-in value that
	// configure() would silently leave unread, or read as a value the parameter does not take.
	virtual bool acceptsText(const std::string& text) const;
	// What acceptsText() takes, in words for a message ("true, false, 1 or 0", "a number, 0.0 to
	// 1.0"); empty when any text goes.
	virtual std::string expectedText() const;
	// The text configure() reads for a typed-in value: a choice given by its name (any case)
	// becomes its number; any other text stays as it is.
	virtual std::string storedText(const std::string& text) const;

	// For a user who asks what an algorithm takes: the type in words ("number", "choice", "3
	// numbers"; ", optional" for a value that may be unset) and the default as text (empty for
	// an unset optional). Empty in this base.
	virtual std::string typeText() const;
	virtual std::string defaultText() const;
	// The names of the choices, from the "values" attribute ("None, Focus, All"); empty without.
	std::vector<std::string> choices() const;

	void setName(std::string name) { m_name = std::move(name); }

	const std::string& label() const { return m_label; }
	void setLabel(std::string label) { m_label = std::move(label); }

	const std::map<std::string, std::string>& attributes() const { return m_attributes; }
	std::optional<std::string> attribute(const std::string& key) const;
	void setAttribute(const std::string& key, std::string text);
	void setAttributes(std::map<std::string, std::string> attributes) { m_attributes = std::move(attributes); }
	void removeAttribute(const std::string& key);
	// The attributes as (key, text) pairs in key order.
	std::vector<PropertiesDetail::Attribute> attributeList() const;

	PropertiesDetail::ParamType type() const { return m_type; }
	void setType(int type) { m_type = static_cast<PropertiesDetail::ParamType>(type); }

	bool recordDefault() const { return m_recordDefault; }
	void setRecordDefault(bool record) { m_recordDefault = record; }

	// Former names, tried in the order added when the current name is absent from a block.
	void addDeprecatedName(std::string oldName);
	const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }

	Configurable* owner() const { return m_owner; }

	// Emitted when the value really changes.
	Signal<> signalValueChanged;

protected:
	// Writes the type code and the attributes of the parameter `name()` of the block.
	void writeHints(Properties* properties) const;
	// The level-3 message for a value found under a former name.
	void warnDeprecatedName(const std::string& oldName) const;

private:
	friend class Configurable;

	void registerCopy(const ParameterBase& source);

	std::string m_name;
	std::string m_label;
	std::map<std::string, std::string> m_attributes;
	std::vector<std::string> m_deprecatedNames;
	PropertiesDetail::ParamType m_type = PropertiesDetail::Unspecified;
	bool m_recordDefault = false;
	Configurable* m_owner = nullptr;
};

namespace ParameterDetail {

template <class T>
struct IsOptional : std::false_type
{
};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type
{
	using Inner = U;
};

template <class T>
struct IsStdVector : std::false_type
{
};
template <class U, class A>
struct IsStdVector<std::vector<U, A>> : std::true_type
{
};

// Whether two values are the same for change detection: element by element for vectors and
// Eigen objects; a NaN never equals anything, so it always counts as a change.
template <class T>
bool same(const T& a, const T& b)
{
	if constexpr (IsOptional<T>::value)
		return a.has_value() == b.has_value() && (!a.has_value() || same(*a, *b));
	else if constexpr (IsStdVector<T>::value)
	{
		if (a.size() != b.size())
			return false;
		for (std::size_t i = 0; i < a.size(); ++i)
			if (!same(a[i], b[i]))
				return false;
		return true;
	}
	else if constexpr (std::is_base_of_v<Eigen::DenseBase<T>, T>)
		return a.rows() == b.rows() && a.cols() == b.cols() && (a.array() == b.array()).all();
	else
		return a == b;
}

// The type a value is stored as in a block.
template <class T>
struct Stored
{
	using type = T;
	static const T& to(const T& v) { return v; }
	static const T& from(const T& v) { return v; }
};

template <class T>
	requires std::is_enum_v<T>
struct Stored<T>
{
	using type = int;
	static int to(T v) { return static_cast<int>(v); }
	static T from(int v) { return static_cast<T>(v); }
};

// The type of one value: the inner type of an optional, else the type itself.
template <class T>
struct ValueOf
{
	using type = T;
};
template <class U>
struct ValueOf<std::optional<U>>
{
	using type = U;
};

// The choices of an editor's "values" attribute ("None, Focus, All"); empty without one.
std::vector<std::string> choices(const ParameterBase& parameter);
// The index of the choice of that name (any case, blanks around ignored), or -1.
int choiceIndex(const ParameterBase& parameter, const std::string& name);
// Words for the texts a value of the stored type reads from, for messages.
std::string expectedTextOf(PropertiesDetail::ValueKind kind);
// The stored type in words: "number", "bool", "3 numbers", "list of texts".
std::string typeNameOf(PropertiesDetail::ValueKind kind);

// Whether values of this type are numbers of choices when the parameter lists choices.
template <class V>
constexpr bool isChoiceNumber = std::is_enum_v<V> || (std::is_integral_v<V> && !std::is_same_v<V, bool>);

// Whether a stored value is made of numbers: a number, a vector or matrix, or a list of them.
template <class S>
constexpr bool holdsNumbers()
{
	if constexpr (std::is_arithmetic_v<S>)
		return !std::is_same_v<S, bool>;
	else if constexpr (IsStdVector<S>::value)
		return holdsNumbers<typename S::value_type>();
	else
		return std::is_base_of_v<Eigen::DenseBase<S>, S>;
}

// The numbers a stored value is made of, in order; empty for values of other types.
template <class S>
std::vector<double> numbersOf(const S& value)
{
	if constexpr (!holdsNumbers<S>())
		return {};
	else if constexpr (std::is_arithmetic_v<S>)
		return {static_cast<double>(value)};
	else if constexpr (IsStdVector<S>::value)
	{
		std::vector<double> numbers;
		for (const auto& element : value)
			for (double v : numbersOf(element))
				numbers.push_back(v);
		return numbers;
	}
	else
		return std::vector<double>(value.data(), value.data() + value.size());
}

// Whether every number is finite and within the parameter's "min" and "max" attributes (those
// that read as numbers).
bool withinRange(const ParameterBase& parameter, const std::vector<double>& numbers);
// The range of the "min" and "max" attributes in words ("0.0 to 1.0", "0 or more", "10 or
// less", "more than 0" where "minExclusive" is "true"); empty without them. Bounds at a numeric
// type's limits read as what they mean: the greatest double as no bound, the least positive
// number of a type as "more than 0", the single-precision limits as "within single precision".
std::string rangeText(const ParameterBase& parameter);

}

template <class T>
class Parameter : public ParameterBase
{
public:
	using ValueType = T;

	Parameter(std::string name, T defaultValue, Configurable* owner = nullptr)
		: ParameterBase(std::move(name), owner)
		, m_value(defaultValue)
		, m_default(std::move(defaultValue))
	{
	}

	Parameter(const Parameter& other) = default;
	Parameter(Parameter&& other) noexcept = default;

	// Takes value (announced when it differs), default and the editor hints of `other`.
	Parameter& operator=(const Parameter& other)
	{
		if (this != &other)
		{
			ParameterBase::operator=(other);
			m_default = other.m_default;
			setValue(other.m_value);
		}
		return *this;
	}

	Parameter& operator=(Parameter&& other) noexcept
	{
		if (this != &other)
		{
			ParameterBase::operator=(other);
			m_default = std::move(other.m_default);
			setValue(std::move(other.m_value));
		}
		return *this;
	}

	Parameter& operator=(const T& value)
	{
		setValue(value);
		return *this;
	}

	const T& value() const { return m_value; }
	operator const T&() const { return m_value; }
	const T* operator->() const { return &m_value; }

	// Sets the value; emits the change signal and returns true only when it really changed.
	bool setValue(T value)
	{
		if (ParameterDetail::same(m_value, value))
			return false;
		m_value = std::move(value);
		signalValueChanged.emitSignal();
		return true;
	}

	const T& defaultValue() const { return m_default; }
	void setDefaultValue(T value) { m_default = std::move(value); }
	bool isDefault() const { return ParameterDetail::same(m_value, m_default); }
	void reset() override { setValue(m_default); }

	void configure(const Properties* properties) override
	{
		if (!properties)
			return;
		if (read(*properties, name()))
			return;
		for (const auto& oldName : deprecatedNames())
			if (read(*properties, oldName))
			{
				warnDeprecatedName(oldName);
				return;
			}
	}

	bool acceptsText(const std::string& text) const override
	{
		using Value = typename ParameterDetail::ValueOf<T>::type;
		Properties block;
		block.setParam(name(), storedText(text));
		typename StoredOf<Value>::type stored{};
		if (!block.param(name(), stored))
			return false;
		if constexpr (ParameterDetail::isChoiceNumber<Value>)
		{
			const std::size_t count = ParameterDetail::choices(*this).size();
			if (count > 0 && (stored < 0 || static_cast<std::size_t>(stored) >= count))
				return false;
		}
		return ParameterDetail::withinRange(*this, ParameterDetail::numbersOf(stored));
	}

	std::string expectedText() const override
	{
		using Value = typename ParameterDetail::ValueOf<T>::type;
		if constexpr (ParameterDetail::isChoiceNumber<Value>)
		{
			const std::vector<std::string> names = ParameterDetail::choices(*this);
			if (!names.empty())
			{
				std::string text = "a choice by its name or number, 0 to " + std::to_string(names.size() - 1) + " (";
				for (std::size_t i = 0; i < names.size(); ++i)
					text += (i ? ", " : "") + std::to_string(i) + " " + names[i];
				return text + ")";
			}
		}
		using Stored = typename StoredOf<Value>::type;
		const std::string words = ParameterDetail::expectedTextOf(PropertiesDetail::kindOf<Stored>());
		const std::string range = ParameterDetail::holdsNumbers<Stored>() ? ParameterDetail::rangeText(*this) : std::string();
		if (range.empty())
			return words;
		return words + (std::is_arithmetic_v<Stored> ? ", " : ", each ") + range;
	}

	std::string storedText(const std::string& text) const override
	{
		if constexpr (ParameterDetail::isChoiceNumber<typename ParameterDetail::ValueOf<T>::type>)
			if (const int index = ParameterDetail::choiceIndex(*this, text); index >= 0)
				return std::to_string(index);
		return text;
	}

	std::string typeText() const override
	{
		using Value = typename ParameterDetail::ValueOf<T>::type;
		const bool choice = ParameterDetail::isChoiceNumber<Value> && !ParameterDetail::choices(*this).empty();
		std::string text = choice ? "choice" : ParameterDetail::typeNameOf(PropertiesDetail::kindOf<typename StoredOf<Value>::type>());
		return ParameterDetail::IsOptional<T>::value ? text + ", optional" : text;
	}

	std::string defaultText() const override
	{
		if constexpr (ParameterDetail::IsOptional<T>::value)
		{
			using Inner = typename ParameterDetail::IsOptional<T>::Inner;
			return m_default ? PropertyValueTraits<typename StoredOf<Inner>::type>::toText(StoredOf<Inner>::to(*m_default)) : std::string();
		}
		else
			return PropertyValueTraits<typename StoredOf<T>::type>::toText(StoredOf<T>::to(m_default));
	}

	void configuration(Properties* properties) const override
	{
		if (!properties)
			return;
		if constexpr (ParameterDetail::IsOptional<T>::value)
		{
			if (!m_value)
			{
				properties->removeParam(name());
				return;
			}
			if (recordDefault() && m_default)
				write(*properties, *m_value, &*m_default);
			else
				write(*properties, *m_value, nullptr);
		}
		else
			write(*properties, m_value, recordDefault() ? &m_default : nullptr);
		writeHints(properties);
	}

private:
	template <class V>
	using StoredOf = ParameterDetail::Stored<V>;

	bool read(const Properties& properties, const std::string& key)
	{
		if constexpr (ParameterDetail::IsOptional<T>::value)
		{
			using Inner = typename ParameterDetail::IsOptional<T>::Inner;
			typename StoredOf<Inner>::type stored{};
			if (!properties.param(key, stored))
				return false;
			setValue(T(StoredOf<Inner>::from(stored)));
		}
		else
		{
			typename StoredOf<T>::type stored{};
			if (!properties.param(key, stored))
				return false;
			setValue(StoredOf<T>::from(stored));
		}
		return true;
	}

	template <class V>
	void write(Properties& properties, const V& value, const std::type_identity_t<V>* defaultValue) const
	{
		if (defaultValue)
			properties.setParam(name(), StoredOf<V>::to(value), StoredOf<V>::to(*defaultValue));
		else
			properties.setParam(name(), StoredOf<V>::to(value));
	}

	T m_value;
	T m_default;
};

}
