/*
 * Keeps the identifier in one parameter and works out the display text from it on each request, so
 * a renamed structure needs no second update.
 */
#include "collections/GenericAnatomicalStructure.h"

#include "collections/SimplifyKey.h"

namespace Talvenor {

GenericAnatomicalStructure::GenericAnatomicalStructure(const std::string& identifier)
	: AnatomicalStructure(false)
{
	m_identifier.setValue(identifier);
}

GenericAnatomicalStructure::~GenericAnatomicalStructure() = default;

std::string GenericAnatomicalStructure::describe() const
{
	return Keys::simplifyKey(m_identifier.value());
}

std::string GenericAnatomicalStructure::identifier() const
{
	return m_identifier.value();
}

std::string GenericAnatomicalStructure::serializationID() const
{
	return "talvenor.GenericAnatomicalStructure";
}

std::unique_ptr<AnatomicalStructure> GenericAnatomicalStructure::construct() const
{
	return std::make_unique<GenericAnatomicalStructure>();
}

std::unique_ptr<AnatomicalStructure> GenericAnatomicalStructure::cloneImpl() const
{
	std::unique_ptr<AnatomicalStructure> clone = AnatomicalStructure::cloneImpl();
	// The base hands the copy back as an AnatomicalStructure, so the cast is needed to reach
	// setIdentifier; a null copy, or one of another type, is returned without the identifier.
	if (auto* generic = dynamic_cast<GenericAnatomicalStructure*>(clone.get()))
		generic->setIdentifier(m_identifier.value());
	return clone;
}

void GenericAnatomicalStructure::setIdentifier(const std::string& identifier)
{
	m_identifier.setValue(identifier);
}

}
