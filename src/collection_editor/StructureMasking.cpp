/*
 * Keeps one process-wide masker in a function-local static that the setter overwrites and the
 * getter hands out by const reference.
 */
#include "collection_editor/StructureMasking.h"

namespace Talvenor::internal {

namespace {

StructureMasker& installed()
{
	// Built empty on first use, so callers in other files' static initialisation also find a
	// constructed object.
	static StructureMasker masker;
	return masker;
}

}

const StructureMasker& structureMasker()
{
	return installed();
}

void setStructureMasker(StructureMasker masker)
{
	installed() = std::move(masker);
}

}
