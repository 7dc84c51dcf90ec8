#include "host/core/Parameter.h"

#include "host/core/Log.h"
#include "host/core/String.h"

namespace Talvenor {

ParameterBase::ParameterBase(std::string name, Configurable* owner)
	: m_name(std::move(name))
{
	if (owner)
		owner->registerParameter(this);
}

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

void ParameterBase::writeHints(Properties* properties) const
{
	if (!properties)
		return;
	if (m_type != PropertiesDetail::Unspecified)
		properties->setParamType(name(), m_type);
	properties->setParamAttributes(name(), attributeList());
}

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

std::vector<std::string> choices(const ParameterBase& parameter)
{
	std::vector<std::string> names;
	for (const std::string& piece : String::split(parameter.attribute("values").value_or(""), ","))
		if (std::string name = String::trimCopy(piece); !name.empty())
			names.push_back(std::move(name));
	return names;
}

int choiceIndex(const ParameterBase& parameter, const std::string& name)
{
	const std::string wanted = String::toLowerCopy(String::trimCopy(name));
	const std::vector<std::string> names = choices(parameter);
	for (std::size_t i = 0; i < names.size(); ++i)
		if (String::toLowerCopy(names[i]) == wanted)
			return static_cast<int>(i);
	return -1;
}

std::string expectedTextOf(PropertiesDetail::ValueKind kind)
{
	using PropertiesDetail::ValueKind;
	switch (kind)
	{
	case ValueKind::Bool:
		return "true, false, 1 or 0";
	case ValueKind::Int:
	case ValueKind::Int64:
		return "a whole number";
	case ValueKind::UInt64:
		return "a whole number of 0 or more";
	case ValueKind::Float:
	case ValueKind::Double:
		return "a number";
	case ValueKind::Vec2d:
		return "2 numbers";
	case ValueKind::Vec3d:
		return "3 numbers";
	case ValueKind::Vec4d:
	case ValueKind::Vec4f:
		return "4 numbers";
	case ValueKind::Mat3d:
		return "9 numbers, row by row";
	case ValueKind::Mat4d:
		return "16 numbers, row by row";
	case ValueKind::IntList:
		return "whole numbers";
	case ValueKind::DoubleList:
		return "numbers";
	case ValueKind::Vec3dList:
		return "numbers, 3 per point";
	case ValueKind::Vec4dList:
		return "numbers, 4 per entry";
	case ValueKind::Text:
	case ValueKind::TextList:
		break;
	}
	return "";
}

std::string typeNameOf(PropertiesDetail::ValueKind kind)
{
	using PropertiesDetail::ValueKind;
	switch (kind)
	{
	case ValueKind::Text:
		return "text";
	case ValueKind::Bool:
		return "bool";
	case ValueKind::Int:
	case ValueKind::Int64:
		return "whole number";
	case ValueKind::UInt64:
		return "whole number of 0 or more";
	case ValueKind::Float:
	case ValueKind::Double:
		return "number";
	case ValueKind::Vec2d:
		return "2 numbers";
	case ValueKind::Vec3d:
		return "3 numbers";
	case ValueKind::Vec4d:
	case ValueKind::Vec4f:
		return "4 numbers";
	case ValueKind::Mat3d:
		return "3x3 matrix, row by row";
	case ValueKind::Mat4d:
		return "4x4 matrix, row by row";
	case ValueKind::TextList:
		return "list of texts";
	case ValueKind::IntList:
		return "list of whole numbers";
	case ValueKind::DoubleList:
		return "list of numbers";
	case ValueKind::Vec3dList:
		return "list of 3-vectors";
	case ValueKind::Vec4dList:
		return "list of 4-vectors";
	}
	return "text";
}

}

}
