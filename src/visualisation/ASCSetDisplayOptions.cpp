/*
 * Holds a collection set's display option and copies it between instances through a Properties
 * object.
 */
#include "visualisation/ASCSetDisplayOptions.h"

#include "host/core/Properties.h"

namespace Talvenor {

ASCSetDisplayOptions::ASCSetDisplayOptions()
{
	syncDisplayOptions.setLabel("Synchronize display options");
}

// The default constructor runs first, so the label is set before the assignment brings in the
// values.
ASCSetDisplayOptions::ASCSetDisplayOptions(const ASCSetDisplayOptions& other)
	: ASCSetDisplayOptions()
{
	*this = other;
}

ASCSetDisplayOptions& ASCSetDisplayOptions::operator=(const ASCSetDisplayOptions& other)
{
	if (this != &other)
	{
		Properties values;
		other.configuration(&values);
		configure(&values);
	}
	return *this;
}

ASCSetDisplayOptions::~ASCSetDisplayOptions() = default;

bool ASCSetDisplayOptions::operator==(const ASCSetDisplayOptions& other) const
{
	// Compares the value alone; the label plays no part.
	return syncDisplayOptions.value() == other.syncDisplayOptions.value();
}

std::string ASCSetDisplayOptions::id() const
{
	return "ASCSetDisplayOptions";
}

}
