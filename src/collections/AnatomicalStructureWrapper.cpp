/*
 * Gives pointer-like access to a structure that may be destroyed elsewhere. Each wrapper listens
 * for the structure's deletion signal and marks itself invalid, after which access through the
 * arrow operators throws instead of using a dangling pointer.
 */
#include "collections/AnatomicalStructureWrapper.h"

#include "model/AnatomicalStructure.h"

#include <utility>

namespace Talvenor {

AnatomicalStructureInvalidException::AnatomicalStructureInvalidException(std::string name)
	: m_message(std::move(name) + " does no longer point to valid data")
{
}

AnatomicalStructureInvalidException::~AnatomicalStructureInvalidException() = default;

// The text is held as a member, so the returned pointer stays valid as long as the exception does.
const char* AnatomicalStructureInvalidException::what() const noexcept
{
	return m_message.c_str();
}

AnatomicalStructureWrapper::AnatomicalStructureWrapper(AnatomicalStructure* structure)
{
	follow(structure);
}

AnatomicalStructureWrapper::AnatomicalStructureWrapper(std::unique_ptr<AnatomicalStructure> structure)
{
	// The raw pointer has to be taken before the move, which empties the argument.
	follow(structure.get());
	m_owner = std::move(structure);
}

AnatomicalStructureWrapper::AnatomicalStructureWrapper(const AnatomicalStructureWrapper& other)
	: Utils::NotCopyable()
	, SignalReceiver()
	, m_owner(other.m_owner)
{
	// The copy shares the owner but makes its own connection to the deletion signal. Copying an
	// invalid wrapper passes null here and gives another invalid one.
	follow(other.m_structure);
}

AnatomicalStructureWrapper::~AnatomicalStructureWrapper()
{
	// Destroying the structure here reaches invalidate() while this wrapper is still whole.
	m_owner.reset();
}

AnatomicalStructure* AnatomicalStructureWrapper::operator->()
{
	if (!m_valid)
		throw AnatomicalStructureInvalidException("AnatomicalStructure");
	return m_structure;
}

const AnatomicalStructure* AnatomicalStructureWrapper::operator->() const
{
	if (!m_valid)
		throw AnatomicalStructureInvalidException("AnatomicalStructure");
	return m_structure;
}

void AnatomicalStructureWrapper::follow(AnatomicalStructure* structure)
{
	m_structure = structure;
	m_valid = structure != nullptr;
	if (structure)
		structure->signalAboutToBeDeleted.connect(this, [this] { invalidate(); });
}

void AnatomicalStructureWrapper::invalidate()
{
	m_valid = false;
	m_structure = nullptr;
}

}
