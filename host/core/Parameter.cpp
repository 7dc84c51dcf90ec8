/*
 * Holds the part of a persisted parameter that does not depend on its value type, and the rules
 * that read its editor attributes. ParameterBase manages names, hints and the tie to the owning
 * Configurable, while Parameter<T> adds the value and calls the ParameterDetail functions to check
 * typed text and describe it. Those functions parse the "values", "min", "max" and "minExclusive"
 * attributes afresh on each call, so a changed attribute takes effect at once.
 */
#include "host/core/Parameter.h"

#include "host/core/Log.h"
#include "host/core/String.h"

#include <cmath>
#include <limits>

namespace Talvenor {

// Without an owner the parameter stays unregistered and m_owner stays null.
ParameterBase::ParameterBase(std::string name, Configurable* owner)
	: m_name(std::move(name))
{
	if (owner)
		owner->registerParameter(this);
}

// m_owner is deliberately absent from the list: it starts null, and registerCopy() leaves the
// question of an owner to Configurable.
ParameterBase::ParameterBase(const ParameterBase& other)
	: m_name(other.m_name)
	, m_label(other.m_label)
	, m_attributes(other.m_attributes)
	, m_deprecatedNames(other.m_deprecatedNames)
	, m_type(other.m_type)
	, m_recordDefault(other.m_recordDefault)
{
	registerCopy(other);
}

// The name and former names are copied so that a moved-from parameter still registered with its
// owner keeps writing under its name.
ParameterBase::ParameterBase(ParameterBase&& other) noexcept
	: m_name(other.m_name)
	, m_label(std::move(other.m_label))
	, m_attributes(std::move(other.m_attributes))
	, m_deprecatedNames(other.m_deprecatedNames)
	, m_type(other.m_type)
	, m_recordDefault(other.m_recordDefault)
{
	registerCopy(other);
}

// Parameter<T> calls this before it sets the value, so a listener to the change signal already
// sees the new label and attributes.
ParameterBase& ParameterBase::operator=(const ParameterBase& other)
{
	if (this != &other)
	{
		m_label = other.m_label;
		m_attributes = other.m_attributes;
		m_type = other.m_type;
		m_recordDefault = other.m_recordDefault;
	}
	return *this;
}

ParameterBase& ParameterBase::operator=(ParameterBase&& other) noexcept
{
	if (this != &other)
	{
		m_label = std::move(other.m_label);
		m_attributes = std::move(other.m_attributes);
		m_type = other.m_type;
		m_recordDefault = other.m_recordDefault;
	}
	return *this;
}

// The derived part is already destroyed here, so virtual calls made while unregistering reach only
// this base class.
ParameterBase::~ParameterBase()
{
	if (m_owner)
		m_owner->unregisterParameter(this);
}

void ParameterBase::registerCopy(const ParameterBase& source)
{
	Configurable::claimCopy(this, source);
}

std::optional<std::string> ParameterBase::attribute(const std::string& key) const
{
	auto it = m_attributes.find(key);
	if (it == m_attributes.end())
		return std::nullopt;
	return it->second;
}

void ParameterBase::setAttribute(const std::string& key, std::string text)
{
	m_attributes[key] = std::move(text);
}

void ParameterBase::removeAttribute(const std::string& key)
{
	m_attributes.erase(key);
}

std::vector<PropertiesDetail::Attribute> ParameterBase::attributeList() const
{
	return {m_attributes.begin(), m_attributes.end()};
}

void ParameterBase::addDeprecatedName(std::string oldName)
{
	m_deprecatedNames.push_back(std::move(oldName));
}

// Parameter<T> calls this after writing the value. An unspecified type code is not written, but
// the attribute list is passed on even when empty.
void ParameterBase::writeHints(Properties* properties) const
{
	if (!properties)
		return;
	if (m_type != PropertiesDetail::Unspecified)
		properties->setParamType(name(), m_type);
	properties->setParamAttributes(name(), attributeList());
}

// This and the text functions below are neutral defaults, which Parameter<T> overrides with
// answers for its type.
bool ParameterBase::acceptsText(const std::string&) const
{
	return true;
}

std::string ParameterBase::expectedText() const
{
	return "";
}

std::string ParameterBase::storedText(const std::string& text) const
{
	return text;
}

std::string ParameterBase::typeText() const
{
	return "";
}

std::string ParameterBase::defaultText() const
{
	return "";
}

std::vector<std::string> ParameterBase::choices() const
{
	return ParameterDetail::choices(*this);
}

void ParameterBase::warnDeprecatedName(const std::string& oldName) const
{
	Log::write(Log::Warning, "Core.Parameter",
		"Using deprecated parameter name '" + oldName + "'. Please use: '" + name() + "' instead.");
}

namespace ParameterDetail {

// Empty pieces are dropped before numbering, so "None,,All" gives None number 0 and All number 1.
// These positions are the numbers stored for the choices.
std::vector<std::string> choices(const ParameterBase& parameter)
{
	std::vector<std::string> names;
	for (const std::string& piece : String::split(parameter.attribute("values").value_or(""), ","))
		if (std::string name = String::trimCopy(piece); !name.empty())
			names.push_back(std::move(name));
	return names;
}

// With "None, Focus, All", the name " all" gives 2. Of names that differ only in case the first
// wins. A typed number such as "2" matches no name here, so storedText() passes it on unchanged.
int choiceIndex(const ParameterBase& parameter, const std::string& name)
{
	const std::string wanted = String::toLowerCopy(String::trimCopy(name));
	const std::vector<std::string> names = choices(parameter);
	for (std::size_t i = 0; i < names.size(); ++i)
		if (String::toLowerCopy(names[i]) == wanted)
			return static_cast<int>(i);
	return -1;
}

namespace {

// Per stored type: what a typed-in value must be, for messages (empty: any text), and the type's
// name, for descriptions.
struct KindWords
{
	PropertiesDetail::ValueKind kind;
	const char* expected;
	const char* name;
};

// The Text row must stay first: wordsOf() falls back to it for a kind without a row.
constexpr KindWords kKindWords[] = {
	{PropertiesDetail::ValueKind::Text, "", "text"},
	{PropertiesDetail::ValueKind::Bool, "true, false, 1 or 0", "bool"},
	{PropertiesDetail::ValueKind::Int, "a whole number", "whole number"},
	{PropertiesDetail::ValueKind::Int64, "a whole number", "whole number"},
	{PropertiesDetail::ValueKind::UInt64, "a whole number of 0 or more", "whole number of 0 or more"},
	{PropertiesDetail::ValueKind::Float, "a number", "number"},
	{PropertiesDetail::ValueKind::Double, "a number", "number"},
	{PropertiesDetail::ValueKind::Vec2d, "2 numbers", "2 numbers"},
	{PropertiesDetail::ValueKind::Vec3d, "3 numbers", "3 numbers"},
	{PropertiesDetail::ValueKind::Vec4d, "4 numbers", "4 numbers"},
	{PropertiesDetail::ValueKind::Vec4f, "4 numbers", "4 numbers"},
	{PropertiesDetail::ValueKind::Mat3d, "9 numbers, row by row", "3x3 matrix, row by row"},
	{PropertiesDetail::ValueKind::Mat4d, "16 numbers, row by row", "4x4 matrix, row by row"},
	{PropertiesDetail::ValueKind::TextList, "", "list of texts"},
	{PropertiesDetail::ValueKind::IntList, "whole numbers", "list of whole numbers"},
	{PropertiesDetail::ValueKind::DoubleList, "numbers", "list of numbers"},
	{PropertiesDetail::ValueKind::Vec3dList, "numbers, 3 per point", "list of 3-vectors"},
	{PropertiesDetail::ValueKind::Vec4dList, "numbers, 4 per entry", "list of 4-vectors"},
};

const KindWords& wordsOf(PropertiesDetail::ValueKind kind)
{
	for (const KindWords& words : kKindWords)
		if (words.kind == kind)
			return words;
	return kKindWords[0];
}

}

namespace {

// A missing, unreadable or NaN attribute counts as no bound; a NaN bound would make every
// comparison in withinRange() false.
std::optional<double> boundOf(const ParameterBase& parameter, const std::string& key)
{
	const std::optional<std::string> text = parameter.attribute(key);
	double bound = 0.0;
	if (!text || !PropertyValueTraits<double>::fromText(*text, bound) || std::isnan(bound))
		return std::nullopt;
	return bound;
}

}

namespace {

// Whether the "min" bound is itself outside the range (attribute "minExclusive" = "true").
bool minExcluded(const ParameterBase& parameter)
{
	// Only the exact text "true" counts; "True" or "1" leaves the bound inside the range.
	return parameter.attribute("minExclusive") == std::optional<std::string>("true");
}

}

// With "min" 0 and "minExclusive" set, 0 fails and 0.5 passes; "max" itself always passes. An
// empty list passes, which is how values not made of numbers get through. Non-finite numbers fail
// even without bounds.
bool withinRange(const ParameterBase& parameter, const std::vector<double>& numbers)
{
	const std::optional<double> min = boundOf(parameter, "min");
	const std::optional<double> max = boundOf(parameter, "max");
	const bool above = minExcluded(parameter);
	for (double v : numbers)
		if (!std::isfinite(v) || (min && (v < *min || (above && v == *min))) || (max && v > *max))
			return false;
	return true;
}

// Bounds are shown as the attributes spell them, so "0.0" and "1.0" give "0.0 to 1.0" without
// reformatting.
std::string rangeText(const ParameterBase& parameter)
{
	std::optional<double> min = boundOf(parameter, "min");
	std::optional<double> max = boundOf(parameter, "max");
	std::string minText = min ? *parameter.attribute("min") : std::string();
	const std::string maxText = max ? *parameter.attribute("max") : std::string();
	bool above = min && minExcluded(parameter);
	// Bounds at the limits of a numeric type say what they mean, not their digits: the greatest
	// double bounds nothing that a finite value does not; the greatest single-precision number
	// asks for one; the least positive normal or subnormal number of either type asks for a
	// positive one.
	bool single = false;
	// The comparisons with type limits are exact, so an attribute must have enough digits to read
	// back as the limit itself; a rounded one is shown as an ordinary bound.
	constexpr double kFloatMax = std::numeric_limits<float>::max();
	if (min)
	{
		const double m = *min;
		// Dropping the lower bound leaves only the upper one to describe; `single` remembers that
		// the limit was that of single precision.
		if (m <= std::numeric_limits<double>::lowest() || m == -kFloatMax)
		{
			single = m == -kFloatMax;
			min.reset();
		}
		else if (m == std::numeric_limits<float>::min() || m == std::numeric_limits<float>::denorm_min() || m == std::numeric_limits<double>::min() ||
			m == std::numeric_limits<double>::denorm_min())
		{
			// The least positive float gives "more than 0, within single precision", the least
			// positive double just "more than 0".
			single = m == std::numeric_limits<float>::min() || m == std::numeric_limits<float>::denorm_min();
			minText = "0";
			above = true;
		}
	}
	// With "min" 0 and "max" at the greatest float, the text becomes "0 or more, within single
	// precision".
	if (max && (*max >= std::numeric_limits<double>::max() || *max == kFloatMax))
	{
		single = single || *max == kFloatMax;
		max.reset();
	}
	// An excluded minimum is tested first because it needs its own wording: 0 and 10 give "more
	// than 0, up to 10".
	std::string text;
	if (min && above)
		text = "more than " + minText + (max ? ", up to " + maxText : std::string());
	else if (min && max)
		text = minText + " to " + maxText;
	else if (min)
		text = minText + " or more";
	else if (max)
		text = maxText + " or less";
	// The text is empty here when both bounds were dropped or absent, so the remark must stand
	// alone.
	if (single)
		text += text.empty() ? "any value within single precision" : ", within single precision";
	return text;
}

// Empty for texts and lists of texts, which tells the caller that any text will do.
std::string expectedTextOf(PropertiesDetail::ValueKind kind)
{
	return wordsOf(kind).expected;
}

std::string typeNameOf(PropertiesDetail::ValueKind kind)
{
	return wordsOf(kind).name;
}

}

}
