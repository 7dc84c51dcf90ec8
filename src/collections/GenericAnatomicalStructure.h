// The structure type the library creates everywhere: a 3-D anatomical structure whose identifier
// is a plain text parameter "identifier", persisted with the structure's parameters.
#pragma once

#include "model/AnatomicalStructure.h"

#include "host/core/Parameter.h"

#include <memory>
#include <string>

namespace Talvenor {

class GenericAnatomicalStructure : public AnatomicalStructure
{
public:
	explicit GenericAnatomicalStructure(const std::string& identifier = "");
	~GenericAnatomicalStructure() override;

	// The identifier's display text, e.g. "Left kidney" for "Talvenor.LeftKidney".
	std::string describe() const override;
	std::string identifier() const override;
	std::string serializationID() const override;
	std::unique_ptr<AnatomicalStructure> construct() const override;
	// The base's deep copy with this identifier; other parameters are not copied.
	std::unique_ptr<AnatomicalStructure> cloneImpl() const override;

	// Announced through the parameter's change signal only when the text differs.
	void setIdentifier(const std::string& identifier);

private:
	Parameter<std::string> m_identifier{"identifier", "", this};
};

}
