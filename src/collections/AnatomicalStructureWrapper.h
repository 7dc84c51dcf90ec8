// Guarded reference to an anatomical structure, for code that keeps a structure pointer across
// user actions. The wrapper follows the structure's signalAboutToBeDeleted and from then on
// refuses access with AnatomicalStructureInvalidException instead of handing out a dangling
// pointer; it never becomes valid again. Optionally it owns the structure, sharing ownership with
// its copies: the last of them destroys it.
//
// Copies follow the structure on their own (a copied receiver holds no connections). Wrappers
// are used on the thread that owns the structure.
#pragma once

#include "host/core/Signal.h"
#include "host/core/Utils.h"

#include <exception>
#include <memory>
#include <string>

namespace Talvenor {

class AnatomicalStructure;

// Thrown by a wrapper whose structure is gone: what() is the name given followed by
// " does no longer point to valid data".
class AnatomicalStructureInvalidException : public std::exception
{
public:
	explicit AnatomicalStructureInvalidException(std::string name);
	~AnatomicalStructureInvalidException() override;

	const char* what() const noexcept override;

private:
	std::string m_message;
};

class AnatomicalStructureWrapper
	: public Utils::NotCopyable
	, public SignalReceiver
{
public:
	// A non-owning reference; null gives an invalid wrapper.
	explicit AnatomicalStructureWrapper(AnatomicalStructure* structure);
	// An owning reference; null gives an invalid, non-owning wrapper.
	explicit AnatomicalStructureWrapper(std::unique_ptr<AnatomicalStructure> structure);
	// Refers to the same structure, if it is still there, and shares the ownership.
	AnatomicalStructureWrapper(const AnatomicalStructureWrapper& other);
	AnatomicalStructureWrapper& operator=(const AnatomicalStructureWrapper&) = delete;
	// Releases this share of the ownership first: the structure goes when it was the last.
	~AnatomicalStructureWrapper() override;

	bool isValid() const { return m_valid; }

	// The structure; throws AnatomicalStructureInvalidException when it is gone.
	AnatomicalStructure* operator->();
	const AnatomicalStructure* operator->() const;

private:
	void follow(AnatomicalStructure* structure);
	void invalidate();

	AnatomicalStructure* m_structure = nullptr;
	std::shared_ptr<AnatomicalStructure> m_owner;
	bool m_valid = false;
};

}
