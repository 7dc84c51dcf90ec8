// The display options of a collection set, kept in the set's data components. Its one setting,
// syncDisplayOptions, travels with the configuration (copied, compared, stored); nothing in the
// library acts on it.
#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"

#include <string>

namespace Talvenor {

class ASCSetDisplayOptions : public DataComponent<ASCSetDisplayOptions>
{
public:
	ASCSetDisplayOptions();
	ASCSetDisplayOptions(const ASCSetDisplayOptions& other);
	// Copies exactly the registered parameters, through the configuration.
	ASCSetDisplayOptions& operator=(const ASCSetDisplayOptions& other);
	~ASCSetDisplayOptions() override;

	bool operator==(const ASCSetDisplayOptions& other) const;

	// "ASCSetDisplayOptions".
	std::string id() const override;

	Parameter<bool> syncDisplayOptions{"syncDisplayOptions", true, this};
};

}
