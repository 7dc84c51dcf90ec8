/*
 * Reads the "hidden" flag from a property list, either as a pure query or with a missing value
 * written back, so that a later read finds it.
 */
#include "collection_editor/HiddenAttribute.h"

#include "host/core/Properties.h"

namespace Talvenor::internal {

bool hasHidden(const Properties& attributes)
{
	bool hidden = false;
	return attributes.param("hidden", hidden);
}

bool readHidden(Properties& attributes, bool* added)
{
	bool hidden = false;
	const bool present = attributes.param("hidden", hidden);
	if (!present)
		attributes.setParam("hidden", false, false);
	if (added)
		*added = !present;
	return hidden;
}

}
